// A component's handle on the bus. Each component that publishes or
// subscribes holds its own Client; closing it ends all of its publishers and
// subscribers at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <unordered_set>

#include "util/eventbus/bus.h"

namespace eventbus {

template <class T>
class Publisher;
template <class T>
class Subscriber;
template <class T>
class SubscriberFunc;
class publisherCore;
class subscriberCore;

// A task started by Client::Monitor; Close waits until it has returned.
class Monitor {
 public:
  Monitor() = default;
  asio::awaitable<void> Close();

 private:
  friend class Client;
  explicit Monitor(std::shared_ptr<stopFlag> done) : done_(std::move(done)) {}
  std::shared_ptr<stopFlag> done_;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(std::shared_ptr<Bus> bus, std::string name);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& Name() const { return name_; }
  const asio::any_io_executor& executor() const { return bus_->executor(); }

  // A publisher of T. Aborts on a closed client.
  template <class T>
  std::shared_ptr<Publisher<T>> Publish();
  // A subscriber of T whose events the component receives. Aborts on a
  // closed client or when this client already subscribes to T.
  template <class T>
  std::shared_ptr<Subscriber<T>> Subscribe();
  // A subscriber of T that runs fn once per event, one event at a time. fn
  // takes a const T& and returns void or asio::awaitable<void>.
  template <class T, class F>
  std::shared_ptr<SubscriberFunc<T>> SubscribeFunc(F fn);

  // Runs fn(this client) as a task.
  eventbus::Monitor Monitor(std::function<asio::awaitable<void>(std::shared_ptr<Client>)> fn);

  // Stops delivery to this client, closes its subscribers and publishers.
  void Close();
  bool IsClosed() const { return stop_.IsStopped(); }
  // Completes when the client has been closed.
  asio::awaitable<void> Done();

 private:
  friend class eventbus::Bus;
  friend class publisherCore;
  friend class subscriberCore;

  // The client's subscription state, made on first use.
  std::shared_ptr<subscribeState> subscription(const char* operation);
  asio::awaitable<void> waitDelivery();

  std::shared_ptr<eventbus::Bus> bus_;
  std::string name_;
  std::unordered_set<publisherCore*> pub_;
  std::shared_ptr<subscribeState> sub_;
  stopFlag stop_;
  bool closing_ = false;
};

// One subscribing client's delivery: an unbounded queue of routed events and
// the task that hands them, in order, to the client's subscribers.
class subscribeState : public std::enable_shared_from_this<subscribeState> {
 public:
  subscribeState(std::weak_ptr<Client> client, asio::any_io_executor executor);

  void start();
  // From the router: queues the event and wakes the delivery task.
  void deliver(DeliveredEvent event);
  void add(std::shared_ptr<subscriberCore> subscriber);
  void remove(const subscriberCore* subscriber);
  // Stops the delivery task and closes every subscriber.
  void close();
  bool stopped() const { return dispatcher_.Stopped(); }
  asio::awaitable<void> wait() { co_await dispatcher_.Wait(); }
  const std::weak_ptr<Client>& client() const { return client_; }

 private:
  asio::awaitable<void> pump(util::Context ctx);

  std::weak_ptr<Client> client_;
  worker dispatcher_;
  queue<DeliveredEvent> pending_;
  wakeup wake_;
  std::unordered_map<std::type_index, std::shared_ptr<subscriberCore>> outputs_;
};

}  // namespace eventbus
