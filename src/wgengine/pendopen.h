// Diagnosis of TCP connections this node opens that never open: every SYN
// leaving for the mesh starts a five-second watch, and when neither an
// answer nor a rejection from the peer ends it, the log says what is known
// about the peer that should have answered.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/packet/lxmp.h"
#include "net/packet/packet.h"
#include "types/netmap/netmap.h"
#include "util/logger.h"
#include "wgengine/filter/filter.h"

namespace wgengine {

class OpenConnTracker {
 public:
  struct Peers {
    // The node owning a mesh address (null: none).
    std::function<netmap::NodeView(util::netip::Addr)> ForIP;
    // Whether the WireGuard device has a peer with this key.
    std::function<bool(const key::NodePublic&)> DeviceKnows;
    // Time since the last packet from this peer, as text ("never", ...).
    std::function<std::string(const key::NodePublic&)> LastRecv;
  };

  OpenConnTracker(boost::asio::any_io_executor executor, util::Logf logf, Peers peers)
      : executor_(std::move(executor)), logf_(std::move(logf)), peers_(std::move(peers)) {}
  ~OpenConnTracker();

  // After the outbound filter accepted `p`.
  filter::Response OnOutbound(const packet::Parsed& p);
  // Before the inbound filter sees `p`.
  filter::Response OnInbound(const packet::Parsed& p);
  size_t Pending() const { return pending_.size(); }

  // Waiting time before a flow counts as not opening.
  static constexpr std::chrono::seconds kTimeout{5};

 private:
  struct Flow {
    std::unique_ptr<boost::asio::steady_timer> timer;
    std::optional<packet::LXMPRejectReason> problem;  // reported by the peer
    util::netip::AddrPort dst;
  };
  void OnTimeout(const packet::Tuple& t);
  std::string Diagnose(const Flow& f) const;

  boost::asio::any_io_executor executor_;
  util::Logf logf_;
  Peers peers_;
  std::unordered_map<packet::Tuple, Flow, packet::TupleHash> pending_;
};

// "recent" under ten minutes, "never", else the time rounded to seconds.
std::string DurationSinceText(std::optional<std::chrono::nanoseconds> d);

}  // namespace wgengine
