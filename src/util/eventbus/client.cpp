/*
 * Implements each client's side of the bus. A Client makes its subscribeState on its first
 * subscription, and that state runs one delivery task (pump) that the router feeds through
 * deliver. The pump takes queued events oldest first and finds the subscriberCore registered for
 * the event's type. It awaits that subscriber's dispatch before dropping the event, so one
 * subscriber that does not take its event holds back every later event of its client. Closing a
 * client closes its delivery state and each subscriber, then its publishers, then marks it stopped
 * and has the bus forget it. slowWatch keeps logging while a dispatch is outstanding.
 */
#include "util/eventbus/client.h"

#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "util/eventbus/publisher.h"
#include "util/eventbus/subscriber.h"
#include "util/format.h"
#include "util/panic.h"

namespace eventbus {

asio::awaitable<void> Monitor::Close() {
  // A default-constructed Monitor has no flag, so closing it returns at once.
  if (!done_) co_return;
  // The local copy keeps the flag alive for the whole wait, apart from this Monitor object.
  auto done = done_;
  co_await done->Wait();
}

Client::Client(std::shared_ptr<eventbus::Bus> bus, std::string name)
    : bus_(std::move(bus)), name_(std::move(name)), stop_(bus_->executor()) {}

eventbus::Monitor Client::Monitor(std::function<asio::awaitable<void>(std::shared_ptr<Client>)> fn) {
  // The completion handler stops the flag however the task ends, including by exception, which is
  // ignored. The lambda's `self` keeps the client alive while the task runs.
  auto done = std::make_shared<stopFlag>(bus_->executor());
  asio::co_spawn(
      bus_->executor(), [fn = std::move(fn), self = shared_from_this()]() { return fn(self); },
      [done](std::exception_ptr) { done->Stop(); });
  return eventbus::Monitor(done);
}

std::shared_ptr<subscribeState> Client::subscription(const char* operation) {
  // A client that is only closing also refuses. `operation` names the public call in the message,
  // for example "cannot Subscribe on a closed client".
  if (IsClosed() || closing_) util::Panic(util::Sprintf("cannot %s on a closed client", operation));
  // The state is made once and reused by every later subscription. start launches the pump, which
  // holds a strong reference to the state.
  if (!sub_) {
    sub_ = std::make_shared<subscribeState>(weak_from_this(), bus_->executor());
    sub_->start();
  }
  return sub_;
}

void Client::Close() {
  // `closing_` makes a nested or repeated Close return here, since IsClosed stays false until
  // stop_ is stopped below.
  if (closing_ || IsClosed()) return;
  closing_ = true;
  if (sub_) sub_->close();
  // A snapshot, because publisherCore::Close erases itself from pub_ while the loop walks the
  // publishers.
  const std::vector<publisherCore*> publishers(pub_.begin(), pub_.end());
  for (auto* p : publishers) p->Close();
  // Stopped only after subscribers and publishers are closed, so anyone woken by Done already sees
  // them closed.
  stop_.Stop();
  bus_->forget(this);
}

asio::awaitable<void> Client::Done() { co_await stop_.Wait(); }

asio::awaitable<void> Client::waitDelivery() {
  if (sub_) co_await sub_->wait();
}

subscribeState::subscribeState(std::weak_ptr<Client> client, asio::any_io_executor executor)
    : client_(std::move(client)), dispatcher_(executor), wake_(executor) {}

void subscribeState::start() {
  // The task captures a shared pointer to the state, so the state lives as long as its delivery
  // task does.
  dispatcher_.Start([self = shared_from_this()](util::Context ctx) { return self->pump(std::move(ctx)); });
}

void subscribeState::deliver(DeliveredEvent event) {
  // The queue is unbounded (capacity 0), so Add always succeeds and the router never waits on a
  // slow client.
  pending_.Add(std::move(event));
  wake_.Notify();
}

void subscribeState::add(std::shared_ptr<subscriberCore> subscriber) {
  const auto type = subscriber->type_;
  // A client has at most one subscriber per type, whether made by Subscribe or by SubscribeFunc.
  if (outputs_.count(type)) util::Panic(util::Sprintf("double subscription for event %s", subscriber->TypeName()));
  outputs_.emplace(type, subscriber);
  subscriber->bus_->addTopic(type, shared_from_this());
}

void subscribeState::remove(const subscriberCore* subscriber) {
  auto it = outputs_.find(subscriber->type_);
  // A subscriber that is not the one registered for its type is ignored, so a stale or repeated
  // remove changes nothing.
  if (it == outputs_.end() || it->second.get() != subscriber) return;
  outputs_.erase(it);
  subscriber->bus_->removeTopic(subscriber->type_, this);
}

void subscribeState::close() {
  // The dispatcher is stopped first so no new dispatch starts. The subscribers are copied out
  // because each Close calls remove, which erases from outputs_.
  dispatcher_.Stop();
  std::vector<std::shared_ptr<subscriberCore>> subscribers;
  for (const auto& [type, s] : outputs_) subscribers.push_back(s);
  for (const auto& s : subscribers) s->Close();
}

asio::awaitable<void> subscribeState::pump(util::Context ctx) {
  for (;;) {
    if (pending_.Empty()) {
      const bool woken = co_await wake_.Wait(ctx);
      // A false wake means the task's context ended, which ends delivery.
      if (!woken) co_return;
      continue;
    }
    // A copy: deliveries keep arriving (and may move the queue's store)
    // while the head is being dispatched.
    const DeliveredEvent head = pending_.Peek();
    auto it = outputs_.find(head.type);
    if (it == outputs_.end()) {  // unsubscribed meanwhile
      // With no subscriber for the type, the event is dropped without a dispatch, so it cannot
      // stall later events.
      pending_.Drop();
      continue;
    }
    // This copy keeps the subscriber alive through dispatch even if it is removed from outputs_
    // meanwhile.
    const auto subscriber = it->second;
    const bool goOn = co_await subscriber->dispatch(ctx, head.event);
    // When dispatch says stop, the head is not dropped and stays queued.
    if (!goOn) co_return;
    pending_.Drop();
  }
}

publisherCore::publisherCore(std::shared_ptr<eventbus::Client> client, std::type_index type)
    : client_(std::move(client)), type_(type), stop_(client_->bus_->executor()) {}

// Closing on destruction takes the raw pointer out of the client's pub_ set.
publisherCore::~publisherCore() { Close(); }

void publisherCore::Close() {
  // Stop's result decides whether this call goes on; a repeated Close returns here and touches
  // pub_ only once.
  if (!stop_.Stop()) return;
  client_->pub_.erase(this);
}

void publisherCore::publish(std::shared_ptr<const void> event) {
  // The sending client travels with the event. This runs on the publisher's thread, which may be
  // off the loop.
  client_->bus_->publish(PublishedEvent{type_, std::move(event), client_});
}

subscriberCore::subscriberCore(std::shared_ptr<eventbus::Client> client, std::shared_ptr<subscribeState> state,
                               std::type_index type, std::string typeName)
    : bus_(client->bus_), state_(state), type_(type), typeName_(std::move(typeName)), stop_(bus_->executor()) {}

void subscriberCore::Close() {
  if (!stop_.Stop()) return;
  // The state is held weakly. Once it is gone there is nothing to unregister, but closed() still
  // runs so a subclass can end its receives.
  if (auto state = state_.lock()) state->remove(this);
  closed();
}

// The state is shared with each pending timer handler, so a handler that runs after the watch is
// destroyed still has valid data.
struct subscriberCore::slowWatch::State {
  State(asio::any_io_executor executor, util::Logf logf, std::string typeName, std::chrono::nanoseconds every)
      : timer(executor), logf(std::move(logf)), typeName(std::move(typeName)), every(every) {}
  asio::steady_timer timer;
  util::Logf logf;
  std::string typeName;
  std::chrono::nanoseconds every;
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
  bool done = false;
};

subscriberCore::slowWatch::slowWatch(const subscriberCore& subscriber)
    : state_(std::make_shared<State>(subscriber.executor(), subscriber.options().Logf, subscriber.TypeName(),
                                     subscriber.options().SlowWarning)) {
  arm(state_);
}

subscriberCore::slowWatch::~slowWatch() {
  state_->done = true;
  state_->timer.cancel();
}

std::chrono::nanoseconds subscriberCore::slowWatch::Elapsed() const {
  return std::chrono::steady_clock::now() - state_->began;
}

void subscriberCore::slowWatch::arm(const std::shared_ptr<State>& s) {
  s->timer.expires_after(s->every);
  s->timer.async_wait([s](boost::system::error_code ec) {
    // `done` also covers a firing that was already queued when the watch ended.
    if (ec || s->done) return;
    // Measured from when the watch was made, not from the previous warning.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - s->began);
    s->logf("subscriber for %s is slow (%v elapsed)", s->typeName, elapsed);
    arm(s);
  });
}

}  // namespace eventbus
