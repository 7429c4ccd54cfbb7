// The link monitor: keeps a snapshot of the host's network, notices when it
// changes (or when the wall clock jumps, as after a sleep) and tells the
// rest of the node what changed, on the event bus and to registered
// callbacks.
//
//   auto mon = netmon::Monitor::New(bus, logf.WithPrefix("monitor: "));
//   auto unregister = (*mon)->RegisterChangeCallback([](const netmon::ChangeDelta& d) { ... });
//   (*mon)->Start();
//   ...
//   (*mon)->Close();
//
// The system's notices come in bursts; the monitor looks again at once after
// the first, then at most once a second. A new snapshot equal to the current
// one is no change, unless the clock jumped.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_timer.hpp>

#include "net/netmon/debouncer.h"
#include "net/netmon/delta.h"
#include "net/netmon/gateway.h"
#include "net/netmon/osmon.h"
#include "net/netmon/state.h"
#include "util/eventbus/eventbus.h"
#include "util/logger.h"

namespace netmon {

using ChangeFunc = std::function<void(const ChangeDelta&)>;

class Monitor : public std::enable_shared_from_this<Monitor> {
 public:
  // What the monitor reads from the system; tests put their own in.
  struct Platform {
    std::function<util::Result<State>()> GetState = netmon::GetState;
    std::function<util::Result<DefaultGateway>()> LikelyHomeRouter = netmon::LikelyHomeRouter;
    std::function<util::Result<std::unique_ptr<OSMonitor>>(boost::asio::any_io_executor, util::Logf)> NewOSMonitor =
        netmon::NewOSMonitor;
    std::function<Debouncer::Wall()> WallNow = [] { return std::chrono::system_clock::now(); };
  };

  // Registers for the system's notices and takes the first snapshot; either
  // failing is an error, and then nothing stays registered.
  static util::Result<std::shared_ptr<Monitor>> New(std::shared_ptr<eventbus::Bus> bus, util::Logf logf);
  static util::Result<std::shared_ptr<Monitor>> New(std::shared_ptr<eventbus::Bus> bus, util::Logf logf,
                                                    Platform platform);
  // A monitor that takes one snapshot and never watches: it has no gateway
  // and never calls its callbacks.
  static std::shared_ptr<Monitor> NewStatic();

  // Starts watching; nothing when started already, closed or static.
  void Start();
  // Stops watching; later calls do nothing.
  void Close();

  std::shared_ptr<const State> InterfaceState() const;
  // Adds a callback, run on a task of its own after each change; the
  // returned function removes it.
  std::function<void()> RegisterChangeCallback(ChangeFunc cb);
  // The likely home router and this computer's address on its network,
  // kept until a change that requires binding anew.
  std::optional<GatewayAndSelf> GatewayAndSelfIP();
  bool HasCGNATInterface() const;

  // Looks at the network as after a notice of the system (forced: as after
  // a clock jump, which reports even an unchanged network).
  void InjectEvent(bool forced = false);

 private:
  struct Private {};

 public:
  Monitor(Private, util::Logf logf, Platform platform, std::shared_ptr<const State> first);

 private:
  void OnNotice(bool forced);
  void ScheduleEvaluation();
  void Evaluate();
  void PollWall();
  void HandlePotentialChange(std::shared_ptr<const State> next, bool forced);

  util::Logf logf_;
  Platform platform_;
  bool static_ = false;
  std::optional<boost::asio::any_io_executor> executor_;
  std::shared_ptr<eventbus::Client> client_;
  std::shared_ptr<eventbus::Publisher<ChangeDelta>> pub_;
  std::unique_ptr<OSMonitor> os_;
  std::unique_ptr<boost::asio::steady_timer> debounceTimer_;
  std::unique_ptr<boost::asio::steady_timer> wallTimer_;

  mutable std::mutex mu_;
  std::map<uint64_t, ChangeFunc> cbs_;
  uint64_t nextCb_ = 0;
  std::shared_ptr<const State> ifState_;
  bool gwValid_ = false;
  std::optional<GatewayAndSelf> gw_;
  bool started_ = false;
  bool closed_ = false;
  Debouncer debouncer_;
  bool evaluationArmed_ = false;
};

}  // namespace netmon
