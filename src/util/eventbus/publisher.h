// Typed publishers. Publish never blocks: the event joins the bus's hand-over
// queue in publication order, which keeps the loop free and lets other
// threads publish too.
#pragma once

#include <memory>
#include <typeindex>

#include "util/eventbus/client.h"

namespace eventbus {

class publisherCore {
 public:
  publisherCore(const publisherCore&) = delete;
  publisherCore& operator=(const publisherCore&) = delete;

  // Stops the publisher and removes it from its client (on the loop).
  void Close();
  bool IsClosed() const { return stop_.IsStopped(); }

 protected:
  publisherCore(std::shared_ptr<eventbus::Client> client, std::type_index type);
  ~publisherCore();
  void publish(std::shared_ptr<const void> event);

 private:
  std::shared_ptr<eventbus::Client> client_;
  std::type_index type_;
  stopFlag stop_;
};

template <class T>
class Publisher : public publisherCore {
 public:
  explicit Publisher(std::shared_ptr<eventbus::Client> client) : publisherCore(std::move(client), typeid(T)) {}

  // Hands v to the bus; nothing happens once the publisher is closed.
  // Safe from any thread.
  void Publish(T v) {
    if (IsClosed()) return;
    publish(std::make_shared<const T>(std::move(v)));
  }
};

}  // namespace eventbus
