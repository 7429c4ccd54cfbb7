/*
 * Implements the event bus router. publish queues events in write_ under writeMu_ and posts at
 * most one wake at a time. The router task moves queued events into pending_ up to its capacity,
 * routes each one to the current subscriber list of its type, and yields to the loop between
 * batches. Subscribers join and leave topics_ by replacing a type's vector rather than editing it,
 * so a routing pass keeps a stable list. Close stops the router before closing the clients.
 */
#include "util/eventbus/bus.h"

#include <algorithm>
#include <cstdio>

#include <boost/asio/post.hpp>

#include "util/eventbus/client.h"

namespace eventbus {

namespace {

util::Logf standardError() {
  return util::Logf([](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  });
}

}  // namespace

Bus::Bus(asio::any_io_executor executor, Options options)
    : executor_(std::move(executor)), options_(std::move(options)), wake_(executor_), router_(executor_) {
  // A Logf that is not enabled is replaced by one that writes each line to standard error.
  if (!options_.Logf.enabled()) options_.Logf = standardError();
}

std::shared_ptr<Bus> Bus::NewWithOptions(asio::any_io_executor executor, Options options) {
  std::shared_ptr<Bus> bus(new Bus(std::move(executor), std::move(options)));
  // The pump's closure captures the bus through a shared pointer.
  bus->router_.Start([bus](util::Context ctx) { return bus->routerPump(std::move(ctx)); });
  return bus;
}

std::shared_ptr<Client> Bus::Client(std::string name) {
  auto client = std::make_shared<eventbus::Client>(shared_from_this(), std::move(name));
  // A client made after Close is returned already closed and is never tracked.
  if (closed_) {
    client->Close();
  } else {
    clients_.insert(client);
  }
  return client;
}

asio::awaitable<void> Bus::Close() {
  if (closed_) co_return;
  closed_ = true;
  // Keeps the bus alive across the awaits below, even if the caller drops its last pointer.
  auto self = shared_from_this();
  // The router is stopped first, so no new deliveries start while clients close. Each client's
  // pending delivery is then awaited before the unrouted events are dropped.
  co_await router_.StopAndWait();
  auto clients = std::move(clients_);
  // A moved-from container is in an unspecified state; clear makes it empty.
  clients_.clear();
  for (const auto& client : clients) client->Close();
  for (const auto& client : clients) co_await client->waitDelivery();
  std::lock_guard lock(writeMu_);
  write_.clear();
}

void Bus::publish(PublishedEvent event) {
  std::lock_guard lock(writeMu_);
  write_.push_back(std::move(event));
  // Many publishes before the post runs share one wake: three quick publishes make one post and
  // one Notify. The flag is cleared under the lock before Notify, so a later publish posts again.
  if (wakePosted_) return;
  wakePosted_ = true;
  asio::post(executor_, [self = shared_from_this()] {
    {
      std::lock_guard lock(self->writeMu_);
      self->wakePosted_ = false;
    }
    self->wake_.Notify();
  });
}

void Bus::addTopic(std::type_index type, std::shared_ptr<subscribeState> state) {
  auto& list = topics_[type];
  // A fresh list, so that a routing pass in progress keeps the one it has.
  auto fresh = list;
  fresh.push_back(std::move(state));
  list = std::move(fresh);
}

void Bus::removeTopic(std::type_index type, const subscribeState* state) {
  auto it = topics_.find(type);
  if (it == topics_.end()) return;
  // A new vector, so that a route call holding the old one is unaffected. An emptied type is
  // erased, and route then drops its events.
  std::vector<std::shared_ptr<subscribeState>> fresh;
  for (const auto& s : it->second) {
    if (s.get() != state) fresh.push_back(s);
  }
  if (fresh.empty()) {
    topics_.erase(it);
  } else {
    it->second = std::move(fresh);
  }
}

void Bus::forget(const eventbus::Client* client) {
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    if (it->get() == client) {
      clients_.erase(it);
      return;
    }
  }
}

void Bus::takePublished() {
  std::lock_guard lock(writeMu_);
  // Moves only as many events as pending_ can hold; the rest stay in write_ for later passes.
  while (!pending_.Full() && !write_.empty()) {
    pending_.Add(std::move(write_.front()));
    write_.pop_front();
  }
}

void Bus::route(const PublishedEvent& event) {
  auto it = topics_.find(event.type);
  if (it == topics_.end()) return;  // nobody listens: dropped
  // A copy of the list, so the subscribers stay alive and the list stays unchanged even if a
  // delivery adds or removes topics.
  const auto destinations = it->second;
  for (const auto& dest : destinations) {
    if (dest->stopped()) continue;
    dest->deliver(DeliveredEvent{event.type, event.event, event.from, dest->client()});
  }
}

asio::awaitable<void> Bus::routerPump(util::Context ctx) {
  for (;;) {
    takePublished();
    if (pending_.Empty()) {
      // Wait yields false once ctx ends, which ends the pump.
      const bool woken = co_await wake_.Wait(ctx);
      if (!woken) co_return;
      continue;
    }
    while (!pending_.Empty()) {
      route(pending_.Peek());
      pending_.Drop();
    }
    // Let the delivery tasks and everyone else run between batches, so that a
    // flood of events cannot keep the loop to itself.
    co_await asio::post(executor_, asio::use_awaitable);
    // The router may have been stopped while this task yielded.
    if (ctx.Done()) co_return;
  }
}

}  // namespace eventbus
