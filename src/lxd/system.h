// The node's system record: one registry that holds the single instance of
// each long-lived component, so that components find each other without
// being wired together one by one. The record refers to components; their
// owners keep them alive until the node has closed.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "util/format.h"
#include "util/panic.h"
#include "util/typename.h"

namespace eventbus {
class Bus;
}
namespace health {
class Tracker;
}
namespace wgengine {
class Engine;
}
namespace router {
class Router;
}
namespace magicsock {
class Conn;
}
namespace lxtun {
class Wrapper;
}
namespace netstack {
class Impl;
}
namespace ipn {
class StateStore;
}
namespace lxdial {
class Dialer;
}
namespace netmon {
class Monitor;
}
namespace controlknobs {
class Knobs;
}
namespace ipnlocal {
class LocalBackend;
}

namespace lxd {

// The components the record has a slot for. A slot is added with its
// component, not before.
template <class T>
concept Component =
    std::is_same_v<T, eventbus::Bus> || std::is_same_v<T, health::Tracker> || std::is_same_v<T, wgengine::Engine> ||
    std::is_same_v<T, router::Router> || std::is_same_v<T, magicsock::Conn> || std::is_same_v<T, lxtun::Wrapper> ||
    std::is_same_v<T, netstack::Impl> || std::is_same_v<T, ipn::StateStore> || std::is_same_v<T, lxdial::Dialer> ||
    std::is_same_v<T, netmon::Monitor> || std::is_same_v<T, controlknobs::Knobs> ||
    std::is_same_v<T, ipnlocal::LocalBackend>;

// One slot of the record.
template <class T>
class SubSystem {
 public:
  void Set(T* value) { value_ = value; }
  // The component; reading a slot that was never set is a programming error.
  T* Get() const {
    if (!value_) util::Panic(util::Sprintf("%v is not set", util::TypeName<T>()));
    return value_;
  }
  // The component and whether it is set.
  std::pair<T*, bool> GetOK() const { return {value_, value_ != nullptr}; }

 private:
  T* value_ = nullptr;
};

struct System {
  SubSystem<eventbus::Bus> Bus;
  SubSystem<health::Tracker> HealthTracker;
  SubSystem<wgengine::Engine> Engine;
  SubSystem<router::Router> Router;
  SubSystem<magicsock::Conn> MagicSock;
  SubSystem<lxtun::Wrapper> Tun;
  SubSystem<netstack::Impl> Netstack;
  SubSystem<ipn::StateStore> StateStore;
  SubSystem<lxdial::Dialer> Dialer;
  SubSystem<netmon::Monitor> NetMon;
  SubSystem<controlknobs::Knobs> ControlKnobs;
  // The backend, as the carrier of requests the control server sends to the node.
  SubSystem<ipnlocal::LocalBackend> C2NHandler;

  // Puts v in the slot of its type; a type without a slot does not compile.
  template <Component T>
  void Set(T* v) {
    if constexpr (std::is_same_v<T, eventbus::Bus>) Bus.Set(v);
    else if constexpr (std::is_same_v<T, health::Tracker>) HealthTracker.Set(v);
    else if constexpr (std::is_same_v<T, wgengine::Engine>) Engine.Set(v);
    else if constexpr (std::is_same_v<T, router::Router>) Router.Set(v);
    else if constexpr (std::is_same_v<T, magicsock::Conn>) MagicSock.Set(v);
    else if constexpr (std::is_same_v<T, lxtun::Wrapper>) Tun.Set(v);
    else if constexpr (std::is_same_v<T, netstack::Impl>) Netstack.Set(v);
    else if constexpr (std::is_same_v<T, ipn::StateStore>) StateStore.Set(v);
    else if constexpr (std::is_same_v<T, lxdial::Dialer>) Dialer.Set(v);
    else if constexpr (std::is_same_v<T, netmon::Monitor>) NetMon.Set(v);
    else if constexpr (std::is_same_v<T, controlknobs::Knobs>) ControlKnobs.Set(v);
    else C2NHandler.Set(v);
  }
};

}  // namespace lxd
