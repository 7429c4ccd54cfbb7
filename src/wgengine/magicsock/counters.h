// The magic socket's counters, kept in the process-wide registry and named
// with their component as prefix ("magicsock_send_zeze_queued"), and each
// socket's traffic per path, which the socket adds to the registry.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "util/metrics.h"

namespace magicsock {

using util::metrics::Counter;
using util::metrics::GetCounter;

// The counters the socket's paths use, resolved once.
struct Metrics {
  static const Metrics& Get();

  Counter& NetmapNumPeers;
  Counter& NumZezeConns;
  Counter& RebindCalls;
  Counter& ReSTUNCalls;
  Counter& UpdateEndpoints;
  Counter& SendZezeQueued;
  Counter& SendZezeErrorChan;
  Counter& SendZezeErrorClosed;
  Counter& SendZezeErrorQueue;
  Counter& SendZezeDropped;
  Counter& SendUDP;
  Counter& SendUDPError;
  Counter& SendPeerRelay;
  Counter& SendPeerRelayError;
  Counter& SendZeze;
  Counter& SendZezeError;
  Counter& SendData;
  Counter& SendDataNetworkDown;
  Counter& ZezeHomeChange;
  Counter& ZezeHomeNoChangeNoControl;
  Counter& ZezeHomeFallback;
  Counter& ZezeStaleCleaned;
  Counter& DiscoRecvZezePeerNotHere;
  Counter& DiscoRecvZezePeerGoneUnknown;
};

// The discovery protocol's counters ("magicsock_disco_...").
struct DiscoMetrics {
  static const DiscoMetrics& Get();

  Counter& SendUDP;  // attempts
  Counter& SendZeze;
  Counter& SentUDP;  // successes
  Counter& SentZeze;
  Counter& SentPing;
  Counter& SentPong;
  Counter& SentCallMeMaybe;
  Counter& RecvBadPeer;
  Counter& RecvBadKey;
  Counter& RecvBadParse;
  Counter& RecvUDP;
  Counter& RecvZeze;
  Counter& RecvPing;
  Counter& RecvPong;
  Counter& RecvCallMeMaybe;
  Counter& RecvCallMeMaybeVia;
  Counter& RecvCallMeMaybeBadNode;
  Counter& RecvCallMeMaybeViaBadNode;
  Counter& RecvCallMeMaybeBadDisco;
  Counter& RecvCallMeMaybeViaBadDisco;
  Counter& RecvAllocRequest;
  Counter& RecvAllocRequestBadDisco;
  Counter& RecvAllocResponse;
  Counter& RecvAllocResponseBadDisco;
};

}  // namespace magicsock

namespace magicsock {

// The paths of the labelled traffic metrics, with their label values.
enum class Path { DirectIPv4 = 0, DirectIPv6, Zeze, PeerRelayIPv4, PeerRelayIPv6 };
inline constexpr int kNumPaths = 5;
std::string_view PathLabel(Path p);

// One socket's traffic per path: the labelled counters
// "lanternixd_{inbound,outbound}_{packets,bytes}_total", each also feeding the
// process counters "magicsock_{recv,send}_data_[bytes_]<path>".
class PathMetrics {
 public:
  PathMetrics();
  void AddInbound(Path p, int64_t packets, int64_t bytes);
  void AddOutbound(Path p, int64_t packets, int64_t bytes);
  void AddDroppedOutbound(int64_t packets) { dropped_error_.fetch_add(packets, std::memory_order_relaxed); }
  // "lanternixd_inbound_packets_total{path=\"zeze\"}" and the like, and
  // "lanternixd_outbound_dropped_packets_total{reason=\"error\"}".
  std::map<std::string, int64_t> Values() const;

 private:
  void addSamples(std::vector<util::metrics::Sample>& out) const;
  struct PerPath {
    std::atomic<int64_t> in_packets{0}, in_bytes{0}, out_packets{0}, out_bytes{0};
    Counter* recv = nullptr;
    Counter* recv_bytes = nullptr;
    Counter* send = nullptr;
    Counter* send_bytes = nullptr;
  };
  PerPath paths_[kNumPaths];
  std::atomic<int64_t> dropped_error_{0};
  util::metrics::Registration registration_;  // last: unregistered before the values go
};

}  // namespace magicsock
