// The userspace stack's DNS service at the service address, served by the
// engine's DNS manager.
#pragma once

#include <memory>

#include "net/dns/manager.h"
#include "wgengine/netstack/impl.h"

namespace lxnet {

// TCP connections and UDP queries to port 53 of the service address go to
// `manager`; an empty service (queries dropped, connections reset) without
// one.
netstack::DNSService DNSServiceFor(std::shared_ptr<dns::Manager> manager);

}  // namespace lxnet
