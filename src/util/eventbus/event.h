// The envelopes in which events travel: from a publisher to the router, and
// from the router to one subscribing client. The value itself is shared and
// never copied on the way; each subscriber gets its own copy at the end.
#pragma once

#include <chrono>
#include <memory>
#include <typeindex>

#include "util/logger.h"

namespace eventbus {

class Client;

struct PublishedEvent {
  std::type_index type = typeid(void);
  std::shared_ptr<const void> event;
  std::shared_ptr<Client> from;
};

struct DeliveredEvent {
  std::type_index type = typeid(void);
  std::shared_ptr<const void> event;
  std::shared_ptr<Client> from;
  std::weak_ptr<Client> to;
};

struct Options {
  // Where the bus writes its warnings; the process-wide standard error when empty.
  util::Logf Logf;
  // How long a subscriber may keep an event before each "slow" warning.
  std::chrono::nanoseconds SlowWarning = std::chrono::seconds(5);
  // How long closing waits for a callback that is still running.
  std::chrono::nanoseconds CloseGrace = std::chrono::seconds(25);
};

}  // namespace eventbus
