/*
 * OnOutbound starts a timer, keyed by the flow tuple, for each outbound TCP SYN not already
 * watched. OnInbound ends the watch when a SYN or RST comes back on the reversed tuple, or when an
 * LXMP rejection names the flow in its sending direction. When a timer expires, OnTimeout removes
 * the entry and logs the text from Diagnose, which checks in turn the problem the peer reported,
 * the netmap node and the WireGuard device's view. Timers capture this, so the destructor cancels
 * them, and a cancelled wait does nothing.
 */
#include "wgengine/pendopen.h"

#include "net/packet/lxmp.h"
#include "util/format.h"

namespace wgengine {

namespace {

using namespace std::chrono_literals;

std::string FlowText(const packet::Tuple& t) { return t.String(); }

}  // namespace

std::string DurationSinceText(std::optional<std::chrono::nanoseconds> d) {
  if (!d) return "never";
  // 9m59s gives "recent"; fifteen minutes is printed as 900 seconds.
  if (*d < 10min) return "recent";
  return util::Sprintf("%v", std::chrono::duration_cast<std::chrono::seconds>(*d));
}

OpenConnTracker::~OpenConnTracker() {
  for (auto& [_, f] : pending_) f.timer->cancel();
}

filter::Response OpenConnTracker::OnOutbound(const packet::Parsed& p) {
  // Outbound packets are never dropped here; only a SYN can start a watch.
  if (!p.IsTCPSyn()) return filter::Response::Accept;
  const packet::Tuple t = p.MakeTuple();
  // A retransmitted SYN keeps the first deadline instead of restarting the timer.
  if (pending_.contains(t)) return filter::Response::Accept;
  Flow f;
  f.dst = p.Dst;
  f.timer = std::make_unique<boost::asio::steady_timer>(executor_, kTimeout);
  f.timer->async_wait([this, t](const boost::system::error_code& ec) {
    // Only a timer that ran out calls OnTimeout; an erased flow's cancel arrives as an error code.
    if (!ec) OnTimeout(t);
  });
  pending_.emplace(t, std::move(f));
  return filter::Response::Accept;
}

filter::Response OpenConnTracker::OnInbound(const packet::Parsed& p) {
  if (p.IPProto == packet::Proto::LXMP) {
    auto r = packet::ParseLXMPRejected(p);
    if (!r) return filter::Response::Accept;
    // The rejection names the flow as this node sent it, so its tuple matches OnOutbound's key
    // without swapping.
    const packet::Tuple t = packet::Tuple::Make(r->IPProto, r->Src, r->Dst);
    if (auto it = pending_.find(t); it != pending_.end()) {
      // A "maybe broken" report keeps the watch running and only records the reason for Diagnose;
      // any other rejection ends it at once.
      if (r->MaybeBroken) {
        it->second.problem = r->Reason;
      } else {
        it->second.timer->cancel();
        pending_.erase(it);
        logf_("open-conn-track: flow %v %v > %v rejected due to %v", packet::ToString(r->IPProto), r->Src.String(),
              r->Dst.String(), packet::ToString(r->Reason));
      }
    }
    // An app-connector rejection is for the filter to see.
    return r->Reason == packet::LXMPRejectReason::AppConnectorTransitIPUnknown ? filter::Response::Accept
                                                                                : filter::Response::DropSilently;
  }
  if (p.IPProto != packet::Proto::TCP || !(p.TCPFlags & (packet::TCPSyn | packet::TCPRst)))
    return filter::Response::Accept;
  const packet::Tuple reversed = packet::Tuple::Make(p.IPProto, p.Dst, p.Src);
  auto it = pending_.find(reversed);
  if (it == pending_.end()) return filter::Response::Accept;
  it->second.timer->cancel();
  pending_.erase(it);
  if (p.TCPFlags & packet::TCPRst) logf_("open-conn-track: flow TCP %v got RST by peer", FlowText(reversed));
  return filter::Response::Accept;
}

void OpenConnTracker::OnTimeout(const packet::Tuple& t) {
  auto it = pending_.find(t);
  if (it == pending_.end()) return;
  // The flow is moved out first because erase destroys it.
  Flow f = std::move(it->second);
  pending_.erase(it);
  logf_("%s", Diagnose(f));
}

std::string OpenConnTracker::Diagnose(const Flow& f) const {
  const std::string flow = f.dst.String();
  if (f.problem)
    return util::Sprintf("open-conn-track: timeout opening %v; peer reported problem: %v", flow,
                         packet::ToString(*f.problem));
  // The checks run in order and the first one that matches gives the log line.
  netmap::NodeView n = peers_.ForIP ? peers_.ForIP(f.dst.addr()) : nullptr;
  if (!n) return util::Sprintf("open-conn-track: timeout opening %v; no associated peer node", flow);
  const std::string name = n->Key.ShortString();
  if (!n->IsWireGuardOnly && n->DiscoKey.IsZero())
    return util::Sprintf("open-conn-track: timeout opening %v; peer node %v running pre-0.100", flow, name);
  if (!n->IsWireGuardOnly && n->HomeZEZE == 0 && n->LegacyZEZEString.empty())
    return util::Sprintf("open-conn-track: timeout opening %v; peer node %v not connected to any ZEZE relay", flow,
                         name);
  if (peers_.DeviceKnows && peers_.DeviceKnows(n->Key)) {
    // "?" means the netmap does not say. Unless the node is known to be online, time since last
    // seen is added: Online=false and seen twenty minutes ago gives "no, lastseen=" followed by
    // 1200 seconds.
    std::string online = "?";
    if (n->IsWireGuardOnly)
      online = "wg";
    else if (n->Online)
      online = *n->Online ? "yes" : "no";
    if (online != "yes") {
      std::optional<std::chrono::nanoseconds> seen;
      if (n->LastSeen) seen = util::Time::Now().Sub(*n->LastSeen);
      online += ", lastseen=" + DurationSinceText(seen);
    }
    const std::string last_recv = peers_.LastRecv ? peers_.LastRecv(n->Key) : "never";
    return util::Sprintf("open-conn-track: timeout opening %v to node %v; online=%v, lastRecv=%v", flow, name, online,
                         last_recv);
  }
  return util::Sprintf("open-conn-track: timeout opening %v; target node %v in netmap but unknown to WireGuard", flow,
                       name);
}

}  // namespace wgengine
