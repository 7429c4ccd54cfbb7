// The node's in-process publish/subscribe bus. Topics are event types: a
// subscriber receives every value of exactly its type, published by any
// client, in publication order. One routing task moves published events to
// the subscribing clients; each subscribing client has one delivery task.
//
// Everything runs on the loop given at creation. Publishing is also safe from
// other threads; creating clients, subscribing and closing are for the loop.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/eventbus/event.h"
#include "util/eventbus/queue.h"
#include "util/eventbus/sync.h"
#include "util/eventbus/worker.h"

namespace eventbus {

class subscribeState;

class Bus : public std::enable_shared_from_this<Bus> {
 public:
  // The number of published events the router takes on at a time.
  static constexpr size_t kRouterQueue = 16;

  // A bus with its router running on `executor`.
  static std::shared_ptr<Bus> NewWithOptions(asio::any_io_executor executor, Options options = {});

  // A new client named `name` (used in logs). On a closed bus the client is
  // born closed.
  std::shared_ptr<eventbus::Client> Client(std::string name);

  // Stops the router and waits for it, then closes every client and waits
  // for their delivery tasks (at most the close grace for a stuck callback).
  asio::awaitable<void> Close();

  const asio::any_io_executor& executor() const { return executor_; }
  const Options& options() const { return options_; }

 private:
  friend class eventbus::Client;
  friend class subscriberCore;
  friend class publisherCore;
  friend class subscribeState;

  Bus(asio::any_io_executor executor, Options options);

  // Hands an event to the router; any thread.
  void publish(PublishedEvent event);
  void addTopic(std::type_index type, std::shared_ptr<subscribeState> state);
  void removeTopic(std::type_index type, const subscribeState* state);
  void forget(const eventbus::Client* client);

  asio::awaitable<void> routerPump(util::Context ctx);
  void takePublished();
  void route(const PublishedEvent& event);

  asio::any_io_executor executor_;
  Options options_;

  // Events handed over by publishers, oldest first; `wakePosted_` keeps one
  // wake-up in flight at a time.
  std::mutex writeMu_;
  std::deque<PublishedEvent> write_;
  bool wakePosted_ = false;

  // Loop-only state.
  queue<PublishedEvent> pending_{kRouterQueue};
  wakeup wake_;
  worker router_;
  std::unordered_map<std::type_index, std::vector<std::shared_ptr<subscribeState>>> topics_;
  std::unordered_set<std::shared_ptr<eventbus::Client>> clients_;
  bool closed_ = false;
};

}  // namespace eventbus
