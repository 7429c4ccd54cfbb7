// Auto is the control client the backend talks to. It owns one Direct and
// runs three tasks on the node's loop: the login loop, which registers the
// node until it is logged in; the map loop, which keeps one long poll open
// and feeds network maps back; and the update loop, which sends one-shot map
// requests when host information, endpoints or keys change. Every change of
// its state goes to the observer through one serial queue.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "control/controlclient/backoff.h"
#include "control/controlclient/direct.h"
#include "control/controlclient/map_session.h"
#include "control/controlclient/status.h"
#include "util/event.h"

namespace controlclient {

// The operations the backend uses.
class Client {
 public:
  virtual ~Client() = default;
  // Not logged in and nothing to go on without the user.
  virtual bool AuthCantContinue() const = 0;
  virtual int64_t ClientID() const = 0;
  virtual void Login(LoginFlags flags) = 0;
  virtual asio::awaitable<util::Error> Logout(util::Context ctx) = 0;
  virtual void SetDiscoPublicKey(const key::DiscoPublic& key) = 0;
  virtual void SetHostinfo(const lantcfg::Hostinfo& hostinfo) = 0;
  virtual void SetIPForwardingBroken(bool broken) = 0;
  virtual void SetNetInfo(const lantcfg::NetInfo& netinfo) = 0;
  virtual void SetPaused(bool paused) = 0;
  virtual void SetLKAHead(const std::string& head) = 0;
  virtual asio::awaitable<void> Shutdown() = 0;
  virtual void UpdateEndpoints(const std::vector<lantcfg::Endpoint>& endpoints) = 0;
};

// The backend's side. Statuses arrive one at a time, in order. The optional
// map operations of the map session are offered by overriding Offers...;
// they are then called on the loop with nothing else queued before them.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void SetControlClientStatus(Client* client, const Status& status) = 0;
  virtual bool OffersNetmapDelta() const { return false; }
  virtual bool UpdateNetmapDelta(const std::vector<netmap::NodeMutation>&) { return false; }
  virtual bool OffersPacketFilter() const { return false; }
  virtual bool UpdatePacketFilter(const std::vector<lantcfg::FilterRule>&, const netmap::CompiledFilter&) {
    return false;
  }
  virtual bool OffersUserProfiles() const { return false; }
  virtual bool UpdateUserProfiles(const std::map<lantcfg::UserID, lantcfg::UserProfile>&) { return false; }
};

class Auto final : public Client, public std::enable_shared_from_this<Auto> {
 public:
  // Creates the Direct (its errors are returned) and, unless told not to, starts.
  static util::Result<std::shared_ptr<Auto>> New(Options opts);

  // Launches the three loops, once.
  void Start();

  bool AuthCantContinue() const override;
  int64_t ClientID() const override { return direct_->ClientID(); }
  void Login(LoginFlags flags) override;
  asio::awaitable<util::Error> Logout(util::Context ctx) override;
  void SetDiscoPublicKey(const key::DiscoPublic& key) override;
  void SetHostinfo(const lantcfg::Hostinfo& hostinfo) override;
  void SetIPForwardingBroken(bool broken) override;
  void SetNetInfo(const lantcfg::NetInfo& netinfo) override;
  void SetPaused(bool paused) override;
  void SetLKAHead(const std::string& head) override;
  asio::awaitable<void> Shutdown() override;
  void UpdateEndpoints(const std::vector<lantcfg::Endpoint>& endpoints) override;

  Direct& direct() { return *direct_; }
  bool logged_in() const { return logged_in_; }
  bool in_map_poll() const { return in_map_poll_; }

  // Queues a status for the observer (exposed for tests of the queue).
  void SendStatus(const char* who, util::Error err, std::string url,
                  std::shared_ptr<const netmap::NetworkMap> nm);

 private:
  struct LoginGoal {
    LoginFlags flags = LoginDefault;
    std::string url;
  };
  struct UnpauseWaiter {
    explicit UnpauseWaiter(asio::any_io_executor ex) : event(ex) {}
    util::Event event;
    bool result = false;
  };
  // The map loop as the map session's consumer.
  class MapConsumer : public NetmapUpdater {
   public:
    explicit MapConsumer(Auto* a) : auto_(a) {}
    void UpdateFullNetmap(std::shared_ptr<const netmap::NetworkMap> nm) override;
    bool UpdateNetmapDelta(const std::vector<netmap::NodeMutation>& mutations) override;
    bool UpdatePacketFilter(const std::vector<lantcfg::FilterRule>& rules,
                            const netmap::CompiledFilter& compiled) override;
    bool UpdateUserProfiles(const std::map<lantcfg::UserID, lantcfg::UserProfile>& profiles) override;

   private:
    bool CanPassOn(bool offered) const;
    Auto* auto_;
  };

  Auto(Options opts, std::shared_ptr<Direct> direct);
  static asio::awaitable<void> RunLoop(std::shared_ptr<Auto> self, asio::awaitable<void> (Auto::*loop)());
  asio::awaitable<void> AuthRoutine();
  asio::awaitable<void> MapRoutine();
  asio::awaitable<void> UpdateRoutine();
  asio::awaitable<void> ObserverQueue();
  asio::awaitable<bool> WaitUnpause(const char* routine);
  asio::awaitable<void> WaitRetryAfter(const util::Context& ctx, const char* routine, const util::Error& err,
                                       std::chrono::nanoseconds wait);
  void Deliver(const std::shared_ptr<const Status>& status);
  void UpdateControl();
  void RenewAuthContext();
  void RenewMapContext();
  void RestartMap();

  Options opts_;
  util::Logf logf_;
  std::shared_ptr<Direct> direct_;
  asio::any_io_executor ex_;
  util::Context root_;
  MapConsumer consumer_{this};

  bool closed_ = false;
  bool started_ = false;
  bool want_logged_in_ = false;
  bool logged_in_ = false;
  bool in_map_poll_ = false;
  bool paused_ = false;
  std::vector<std::shared_ptr<UnpauseWaiter>> unpause_waiters_;
  std::shared_ptr<const LoginGoal> login_goal_;
  std::string url_to_visit_;
  util::Time expiry_;
  int64_t last_update_gen_ = 0;
  util::Context auth_ctx_, map_ctx_;
  Backoff auth_backoff_, map_backoff_, update_backoff_;

  std::shared_ptr<const Status> last_status_;
  util::Event update_event_;
  int running_loops_ = 0;
  util::Event loops_done_;

  std::deque<std::function<void()>> queue_;
  bool queue_closed_ = false;
  bool queue_running_ = false;
  util::Event queue_ready_;
  util::Event queue_done_;
};

}  // namespace controlclient
