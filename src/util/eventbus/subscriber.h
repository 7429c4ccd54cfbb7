// Typed subscribers. A Subscriber hands events to a task of the component
// that receives them; a SubscriberFunc runs a callback per event. Either way
// the client's delivery task waits for each event to be taken before it
// offers the next one, warning when that takes long.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeindex>

#include <boost/asio/experimental/channel.hpp>

#include "util/eventbus/client.h"

namespace eventbus {

class subscriberCore {
 public:
  subscriberCore(const subscriberCore&) = delete;
  subscriberCore& operator=(const subscriberCore&) = delete;
  virtual ~subscriberCore() = default;

  // Unsubscribes; events not yet taken are dropped.
  void Close();
  bool IsClosed() const { return stop_.IsStopped(); }
  // Completes when the subscriber has been closed.
  asio::awaitable<void> Done() { co_await stop_.Wait(); }
  const std::string& TypeName() const { return typeName_; }

 protected:
  subscriberCore(std::shared_ptr<eventbus::Client> client, std::shared_ptr<subscribeState> state,
                 std::type_index type, std::string typeName);

  // Offers one event; true when delivery goes on, false when the delivery
  // task must stop (its context ended).
  virtual asio::awaitable<bool> dispatch(const util::Context& ctx, std::shared_ptr<const void> event) = 0;
  virtual void closed() {}

  // Writes "subscriber for T is slow" lines while it lives.
  class slowWatch {
   public:
    explicit slowWatch(const subscriberCore& subscriber);
    ~slowWatch();
    std::chrono::nanoseconds Elapsed() const;

   private:
    struct State;
    static void arm(const std::shared_ptr<State>& state);
    std::shared_ptr<State> state_;
  };

  const asio::any_io_executor& executor() const { return bus_->executor(); }
  const Options& options() const { return bus_->options(); }

 private:
  friend class subscribeState;

  std::shared_ptr<eventbus::Bus> bus_;
  std::weak_ptr<subscribeState> state_;
  std::type_index type_;
  std::string typeName_;
  stopFlag stop_;
};

template <class T>
class Subscriber : public subscriberCore {
 public:
  Subscriber(std::shared_ptr<eventbus::Client> client, std::shared_ptr<subscribeState> state, std::string typeName)
      : subscriberCore(client, std::move(state), typeid(T), std::move(typeName)), read_(client->executor()) {}

  // The next event, or nothing once the subscriber is closed.
  asio::awaitable<std::optional<T>> Receive() {
    auto [ec, event] = co_await read_.async_receive(asio::as_tuple(asio::use_awaitable));
    co_return take(ec, event);
  }
  // The next event, or nothing once the subscriber is closed or `ctx` ends
  // (an event not yet taken then stays queued).
  asio::awaitable<std::optional<T>> Receive(const util::Context& ctx) {
    if (ctx.Done()) co_return std::nullopt;
    util::CancelScope scope(ctx);
    auto [ec, event] = co_await read_.async_receive(scope.token());
    co_return take(ec, event);
  }

 protected:
  asio::awaitable<bool> dispatch(const util::Context& ctx, std::shared_ptr<const void> event) override {
    if (IsClosed()) co_return true;
    if (ctx.Done()) co_return false;
    slowWatch slow(*this);
    util::CancelScope scope(ctx);
    auto [ec] = co_await read_.async_send(boost::system::error_code(), std::move(event), scope.token());
    // A failed hand-over either ends delivery (context) or drops the event
    // because this subscriber was closed meanwhile.
    co_return !ec || !ctx.Done();
  }
  void closed() override { read_.close(); }

 private:
  static std::optional<T> take(boost::system::error_code ec, const std::shared_ptr<const void>& event) {
    if (ec || !event) return std::nullopt;
    return *static_cast<const T*>(event.get());
  }

  asio::experimental::channel<void(boost::system::error_code, std::shared_ptr<const void>)> read_;
};

template <class T>
class SubscriberFunc : public subscriberCore {
 public:
  using Callback = std::function<asio::awaitable<void>(T)>;
  SubscriberFunc(std::shared_ptr<eventbus::Client> client, std::shared_ptr<subscribeState> state, std::string typeName,
                 Callback fn)
      : subscriberCore(std::move(client), std::move(state), typeid(T), std::move(typeName)), fn_(std::move(fn)) {}

 protected:
  asio::awaitable<bool> dispatch(const util::Context& ctx, std::shared_ptr<const void> event) override {
    if (ctx.Done()) co_return false;
    // The callback runs as its own task, so that a callback that hangs can be
    // abandoned at close instead of holding up the whole bus.
    auto finished = std::make_shared<stopFlag>(executor());
    asio::co_spawn(
        executor(), [fn = fn_, event]() { return fn(*static_cast<const T*>(event.get())); },
        [finished](std::exception_ptr) { finished->Stop(); });
    slowWatch slow(*this);
    const bool completed = co_await finished->Wait(ctx);
    if (completed) co_return true;
    auto grace = util::Context::Background(executor()).WithTimeout(options().CloseGrace);
    const bool completedInGrace = co_await finished->Wait(grace);
    if (!completedInGrace) {
      logf()("giving up on subscriber for %s after %v at close", TypeName(), slow.Elapsed());
    }
    co_return false;
  }

 private:
  const util::Logf& logf() const { return options().Logf; }
  Callback fn_;
};

}  // namespace eventbus
