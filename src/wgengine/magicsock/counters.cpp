/*
 * Resolves the socket's process-wide counters once into structs of references, and keeps traffic
 * totals per path for each socket. The first call to either Get registers every predeclared name
 * and then binds each struct field to its counter, so later callers only follow references.
 * PathMetrics keeps its own atomic totals per path and adds the same amounts to shared process
 * counters named after the path. It also registers a sample source so the labelled totals are
 * exported, and Values formats those same samples as a map keyed by name.
 */
#include "wgengine/magicsock/counters.h"

namespace magicsock {

namespace {

// Counters that other parts of the socket (discovery, path probing) fill in;
// they exist from the start so that every name is reported.
constexpr std::string_view kPredeclared[] = {
    "magicsock_disco_send_udp",
    "magicsock_disco_send_zeze",
    "magicsock_disco_sent_udp",
    "magicsock_disco_sent_zeze",
    "magicsock_disco_sent_ping",
    "magicsock_disco_sent_pong",
    "magicsock_disco_sent_peer_mtu_probes",
    "magicsock_disco_sent_peer_mtu_probe_bytes",
    "magicsock_disco_sent_callmemaybe",
    "magicsock_disco_sent_callmemaybevia",
    "magicsock_disco_sent_bind_udp_relay_endpoint",
    "magicsock_disco_sent_bind_udp_relay_endpoint_answer",
    "magicsock_disco_sent_alloc_udp_relay_endpoint_request",
    "magicsock_disco_local_alloc_udp_relay_endpoint_request",
    "magicsock_disco_sent_alloc_udp_relay_endpoint_response",
    "magicsock_disco_recv_bad_peer",
    "magicsock_disco_recv_bad_key",
    "magicsock_disco_recv_bad_parse",
    "magicsock_disco_recv_udp",
    "magicsock_disco_recv_zeze",
    "magicsock_disco_recv_ping",
    "magicsock_disco_recv_pong",
    "magicsock_disco_recv_callmemaybe",
    "magicsock_disco_recv_callmemaybevia",
    "magicsock_disco_recv_callmemaybe_bad_node",
    "magicsock_disco_recv_callmemaybevia_bad_node",
    "magicsock_disco_recv_callmemaybe_bad_disco",
    "magicsock_disco_recv_callmemaybevia_bad_disco",
    "magicsock_disco_recv_bind_udp_relay_endpoint_challenge",
    "magicsock_disco_recv_alloc_udp_relay_endpoint_request",
    "magicsock_disco_recv_alloc_udp_relay_endpoint_request_bad_disco",
    "magicsock_disco_recv_alloc_udp_relay_endpoint_response_bad_disco",
    "magicsock_disco_recv_alloc_udp_relay_endpoint_response",
    "magicsock_disco_local_alloc_udp_relay_endpoint_response",
    "magicsock_disco_recv_bpf_ipv4",
    "magicsock_disco_recv_bpf_ipv6",
    "magicsock_max_peer_mtu_probed",
    "magicsock_lxmp_disco_key_advertisement_received",
    "magicsock_lxmp_disco_key_advertisement_applied",
    "magicsock_lxmp_disco_key_advertisement_unchanged",
    "magicsock_lxmp_disco_key_advertisement_sent",
    "magicsock_lxmp_disco_key_advertisement_error",
    "magicsock_cached_peer_contact_zeze",
    "magicsock_cached_peer_contact_direct",
    "magicsock_udp_lifetime_cliffs_scheduled",
    "magicsock_udp_lifetime_cliffs_completed",
    "magicsock_udp_lifetime_cliffs_missed",
    "magicsock_udp_lifetime_cliffs_rescheduled",
    "magicsock_udp_lifetime_cycles_completed",
    "magicsock_udp_lifetime_cycle_complete_no_cliff_reached",
    "magicsock_udp_lifetime_cycle_complete_at_10s_cliff",
    "magicsock_udp_lifetime_cycle_complete_at_30s_cliff",
    "magicsock_udp_lifetime_cycle_complete_at_60s_cliff",
};

}  // namespace

const Metrics& Metrics::Get() {
  // A function-local static is initialised exactly once, even when several threads call first; the
  // object is allocated on the heap and never freed, so the references it hands out stay valid for
  // the whole process.
  static const Metrics* m = [] {
    // The result is discarded: the loop only registers the discovery and path-probing names, so
    // they report zero before any code touches them.
    for (auto name : kPredeclared) GetCounter(name);
    // Positional aggregate initialisation binds each entry to the field at the same position in
    // the struct, so a new counter must go at the same index in both places or fields get the
    // wrong names.
    return new Metrics{
        util::metrics::GetGauge("magicsock_netmap_num_peers"),
        util::metrics::GetGauge("magicsock_num_zeze_conns"),
        GetCounter("magicsock_rebind_calls"),
        GetCounter("magicsock_restun_calls"),
        GetCounter("magicsock_update_endpoints"),
        GetCounter("magicsock_send_zeze_queued"),
        GetCounter("magicsock_send_zeze_error_chan"),
        GetCounter("magicsock_send_zeze_error_closed"),
        GetCounter("magicsock_send_zeze_error_queue"),
        GetCounter("magicsock_send_zeze_dropped"),
        GetCounter("magicsock_send_udp"),
        GetCounter("magicsock_send_udp_error"),
        GetCounter("magicsock_send_peer_relay"),
        GetCounter("magicsock_send_peer_relay_error"),
        GetCounter("magicsock_send_zeze"),
        GetCounter("magicsock_send_zeze_error"),
        GetCounter("magicsock_send_data"),
        GetCounter("magicsock_send_data_network_down"),
        GetCounter("zeze_home_change"),
        GetCounter("zeze_home_no_change_no_control"),
        GetCounter("zeze_home_fallback"),
        GetCounter("zeze_stale_cleaned"),
        GetCounter("magicsock_disco_recv_zeze_peer_not_here"),
        GetCounter("magicsock_disco_recv_zeze_peer_gone_unknown"),
    };
  }();
  return *m;
}

const DiscoMetrics& DiscoMetrics::Get() {
  static const DiscoMetrics* m = [] {
    // Calling Metrics first keeps the full predeclared list registered even when discovery code is
    // the first user; every name below is already in that list, so GetCounter returns the existing
    // counter.
    Metrics::Get();  // every name exists
    return new DiscoMetrics{
        GetCounter("magicsock_disco_send_udp"),
        GetCounter("magicsock_disco_send_zeze"),
        GetCounter("magicsock_disco_sent_udp"),
        GetCounter("magicsock_disco_sent_zeze"),
        GetCounter("magicsock_disco_sent_ping"),
        GetCounter("magicsock_disco_sent_pong"),
        GetCounter("magicsock_disco_sent_callmemaybe"),
        GetCounter("magicsock_disco_recv_bad_peer"),
        GetCounter("magicsock_disco_recv_bad_key"),
        GetCounter("magicsock_disco_recv_bad_parse"),
        GetCounter("magicsock_disco_recv_udp"),
        GetCounter("magicsock_disco_recv_zeze"),
        GetCounter("magicsock_disco_recv_ping"),
        GetCounter("magicsock_disco_recv_pong"),
        GetCounter("magicsock_disco_recv_callmemaybe"),
        GetCounter("magicsock_disco_recv_callmemaybevia"),
        GetCounter("magicsock_disco_recv_callmemaybe_bad_node"),
        GetCounter("magicsock_disco_recv_callmemaybevia_bad_node"),
        GetCounter("magicsock_disco_recv_callmemaybe_bad_disco"),
        GetCounter("magicsock_disco_recv_callmemaybevia_bad_disco"),
        GetCounter("magicsock_disco_recv_alloc_udp_relay_endpoint_request"),
        GetCounter("magicsock_disco_recv_alloc_udp_relay_endpoint_request_bad_disco"),
        GetCounter("magicsock_disco_recv_alloc_udp_relay_endpoint_response"),
        GetCounter("magicsock_disco_recv_alloc_udp_relay_endpoint_response_bad_disco"),
    };
  }();
  return *m;
}

}  // namespace magicsock

namespace magicsock {

std::string_view PathLabel(Path p) {
  switch (p) {
    case Path::DirectIPv4: return "direct_ipv4";
    case Path::DirectIPv6: return "direct_ipv6";
    case Path::Zeze: return "zeze";
    case Path::PeerRelayIPv4: return "peer_relay_ipv4";
    case Path::PeerRelayIPv6: return "peer_relay_ipv6";
  }
  // Reached only for a value outside the five enumerators, such as an integer cast to Path.
  return "unknown";
}

namespace {
// The suffix of the process counters of a path: its label without "direct_".
std::string processSuffix(Path p) {
  std::string_view l = PathLabel(p);
  // Seven is the length of "direct_": DirectIPv4 gives "ipv4", while "zeze" and "peer_relay_ipv6"
  // are kept whole.
  if (l.starts_with("direct_")) l.remove_prefix(7);
  return std::string(l);
}
}  // namespace

PathMetrics::PathMetrics() {
  // Walks the enum by integer value, which assumes the enumerators run from 0 to kNumPaths-1 with
  // no gaps. Counters are looked up by name, so every socket in the process shares
  // magicsock_recv_data_zeze and the like, while the atomics belong to this instance.
  for (int i = 0; i < kNumPaths; i++) {
    const std::string s = processSuffix(static_cast<Path>(i));
    paths_[i].recv = &GetCounter("magicsock_recv_data_" + s);
    paths_[i].recv_bytes = &GetCounter("magicsock_recv_data_bytes_" + s);
    paths_[i].send = &GetCounter("magicsock_send_data_" + s);
    paths_[i].send_bytes = &GetCounter("magicsock_send_data_bytes_" + s);
  }
  // From here on, each collection by the registry calls addSamples on this object, so the labelled
  // totals are exported only while this PathMetrics exists.
  registration_ = util::metrics::AddSource([this](std::vector<util::metrics::Sample>& out) { addSamples(out); });
}

void PathMetrics::AddInbound(Path p, int64_t packets, int64_t bytes) {
  // The path indexes paths_ directly, so p must be one of the five enumerators.
  auto& pp = paths_[static_cast<int>(p)];
  // Relaxed ordering is enough because each total is an independent count that is only read for
  // reporting.
  pp.in_packets.fetch_add(packets, std::memory_order_relaxed);
  pp.in_bytes.fetch_add(bytes, std::memory_order_relaxed);
  // The socket's own total and the shared process counter advance by the same amounts, so with a
  // single socket they agree.
  pp.recv->Add(packets);
  pp.recv_bytes->Add(bytes);
}

void PathMetrics::AddOutbound(Path p, int64_t packets, int64_t bytes) {
  auto& pp = paths_[static_cast<int>(p)];
  pp.out_packets.fetch_add(packets, std::memory_order_relaxed);
  pp.out_bytes.fetch_add(bytes, std::memory_order_relaxed);
  pp.send->Add(packets);
  pp.send_bytes->Add(bytes);
}

void PathMetrics::addSamples(std::vector<util::metrics::Sample>& out) const {
  for (int i = 0; i < kNumPaths; i++) {
    const std::vector<std::pair<std::string, std::string>> label = {
        {"path", std::string(PathLabel(static_cast<Path>(i)))}};
    const auto& pp = paths_[i];
    out.push_back({"lanternixd_inbound_packets_total", label, pp.in_packets.load(std::memory_order_relaxed)});
    out.push_back({"lanternixd_inbound_bytes_total", label, pp.in_bytes.load(std::memory_order_relaxed)});
    out.push_back({"lanternixd_outbound_packets_total", label, pp.out_packets.load(std::memory_order_relaxed)});
    out.push_back({"lanternixd_outbound_bytes_total", label, pp.out_bytes.load(std::memory_order_relaxed)});
  }
  // Drops are counted once rather than per path, and AddDroppedOutbound feeds no process counter,
  // so this sample is the only place they show. Five paths with four samples each, plus this one,
  // gives 21 samples. Each sample has exactly one label, which Values relies on.
  out.push_back({"lanternixd_outbound_dropped_packets_total", {{"reason", "error"}},
                 dropped_error_.load(std::memory_order_relaxed)});
}

std::map<std::string, int64_t> PathMetrics::Values() const {
  // Builds the map from the same samples the registry sees, so the keys match the exported names
  // and labels.
  std::vector<util::metrics::Sample> samples;
  addSamples(samples);
  std::map<std::string, int64_t> out;
  for (const auto& s : samples) {
    const auto& [key, value] = s.labels.front();
    // Two packets received over DirectIPv4 give the key
    // lanternixd_inbound_packets_total{path="direct_ipv4"} with the value 2. Each atomic is read
    // separately, so under concurrent traffic the keys can reflect slightly different moments.
    out[s.name + "{" + key + "=\"" + value + "\"}"] = s.value;
  }
  return out;
}

}  // namespace magicsock
