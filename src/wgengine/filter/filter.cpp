/*
 * Decides per packet whether it passes. RunIn and RunOut both start with pre's shared sanity
 * checks. Inbound traffic then goes by IP version to runIn, which admits it through the flow
 * cache, the flattened rules or fixed exemptions; anything left without a verdict is dropped
 * unless an ingress hook admits it. New splits each rule by address family, keeps
 * capability-granting rules apart for CapsWithValues, and only then flattens the per-family rules,
 * because each flat rule points at its Match. The flow cache sits in a mutex-guarded State behind
 * a shared pointer: UpdateOutboundFlowState writes it, cached reads it, and filters built from one
 * another see the same flows.
 */
#include "wgengine/filter/filter.h"

#include <array>
#include <chrono>

#include "util/envknob.h"
#include "util/format.h"

namespace filter {

using packet::Parsed;
using packet::Proto;

namespace {

// A token bucket shared by every filter of the process.
class Limiter {
 public:
  // The bucket starts full, so up to `burst` calls succeed at once; after that, tokens return at
  // `per_second`, e.g. a rate of 0.2 allows one more call every 5 seconds.
  Limiter(double per_second, double burst) : rate_(per_second), burst_(burst), tokens_(burst) {}
  bool Allow() {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    // On the first call last_ is still the default time point, so no refill is computed and the
    // initial burst stands.
    if (last_ != std::chrono::steady_clock::time_point{}) {
      // The refill is elapsed seconds times the rate, capped at burst, so a long idle spell never
      // banks more than burst tokens.
      tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * rate_);
    }
    last_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  std::mutex mu_;
  double rate_, burst_, tokens_;
  std::chrono::steady_clock::time_point last_{};
};

bool logAllDebug() {
  // Read once per process; any value other than "all" keeps the slow logging rates.
  static const bool all = util::EnvString("LX_DEBUG_FILTER_RATE_LIMIT_LOGS") == "all";
  return all;
}
Limiter& dropLimiter() {
  // Drops: 10 lines at once, then one every 5 seconds, or 1000 per second with the env value
  // "all".
  static Limiter l(logAllDebug() ? 1000 : 0.2, 10);
  return l;
}
Limiter& acceptLimiter() {
  // Accepts are logged more sparingly: a burst of 3, then one every 10 seconds.
  static Limiter l(logAllDebug() ? 1000 : 0.1, logAllDebug() ? 10 : 3);
  return l;
}

// "unknown-protocol-%d", formatted once per protocol number.
const char* unknownProtoText(Proto p) {
  // Built once and never changed, so the returned pointers stay valid for the life of the process;
  // runIn needs this because it hands back its reason as a bare const char*.
  static const auto table = [] {
    std::array<std::string, 256> t;
    for (int i = 0; i < 256; i++) t[i] = util::Sprintf("unknown-protocol-%d", i);
    return t;
  }();
  return table[static_cast<uint8_t>(p)].c_str();
}

// The one link-local destination that pre and logRateLimit leave out of the link-local treatment.
const Addr kMetadataAddr = Addr::V4({169, 254, 169, 254});

// The rule reduced to the sources and destinations of one family; nothing
// when no source or no destination remains.
std::optional<Match> reduceToFamily(const Match& m, bool v4, bool keep_caps) {
  Match r;
  r.IPProto = m.IPProto;
  for (const auto& p : m.Srcs) {
    if (p.addr().Is4() == v4) r.Srcs.push_back(p);
  }
  // Cap mode keeps Srcs and this family's Caps but neither Dsts nor SrcCaps, so such a rule serves
  // only CapsWithValues; it is kept even when none of its caps belong to this family.
  if (keep_caps) {
    for (const auto& c : m.Caps) {
      if (c.Dst.addr().Is4() == v4) r.Caps.push_back(c);
    }
    if (r.Srcs.empty()) return std::nullopt;
  } else {
    // Rule mode keeps a rule with no prefix source of this family if it has SrcCaps, because match
    // can admit it through those alone.
    r.SrcCaps = m.SrcCaps;
    for (const auto& d : m.Dsts) {
      if (d.Net.addr().Is4() == v4) r.Dsts.push_back(d);
    }
    if ((r.Srcs.empty() && r.SrcCaps.empty()) || r.Dsts.empty()) return std::nullopt;
  }
  r.Prepare();
  return r;
}

}  // namespace

std::string ToString(Response r) {
  switch (r) {
    case Response::Drop: return "Drop";
    case Response::DropSilently: return "DropSilently";
    case Response::Accept: return "Accept";
    case Response::noVerdict: return "noVerdict";
  }
  return "???";
}

std::shared_ptr<Filter> Filter::New(std::vector<Match> matches, CapTestFunc src_has_cap,
                                    const std::vector<Prefix>& local, const std::vector<Prefix>& logIPs,
                                    const Filter* prev, util::Logf logf) {
  std::shared_ptr<Filter> f(new Filter());
  f->logf_ = std::move(logf);
  f->srcIPHasCap_ = std::move(src_has_cap);
  // Sharing prev's State lets flows recorded under the old rules keep admitting their replies.
  f->state_ = prev ? prev->state_ : std::make_shared<State>();
  for (const auto& m : matches) {
    // Each rule is reduced once per family, so a rule whose lists span both families lands in both
    // lists.
    for (bool v4 : {true, false}) {
      if (auto r = reduceToFamily(m, v4, false)) (v4 ? f->matches4_ : f->matches6_).push_back(std::move(*r));
      if (m.Caps.empty()) continue;
      if (auto r = reduceToFamily(m, v4, true)) (v4 ? f->cap4_ : f->cap6_).push_back(std::move(*r));
    }
  }
  // Flattening must come after every push_back, because FlatRule::match points into matches4_ and
  // matches6_ and a later reallocation would leave those pointers dangling.
  f->flat4_ = flatten(f->matches4_);
  f->flat6_ = flatten(f->matches6_);
  std::vector<Prefix> l4, l6, g4, g6;
  for (const auto& p : local) (p.addr().Is4() ? l4 : l6).push_back(p);
  for (const auto& p : logIPs) (p.addr().Is4() ? g4 : g6).push_back(p);
  f->local4_ = filtertype::PrefixSet(l4);
  f->local6_ = filtertype::PrefixSet(l6);
  f->logIPs4_ = filtertype::PrefixSet(g4);
  f->logIPs6_ = filtertype::PrefixSet(g6);
  return f;
}

std::shared_ptr<Filter> Filter::NewShieldsUpFilter(const std::vector<Prefix>& local, const std::vector<Prefix>& logIPs,
                                                   const Filter* prev, util::Logf logf) {
  // The flow cache carries over only from another shields-up filter, so switching shields up
  // starts with no remembered flows.
  if (prev && !prev->shieldsUp_) prev = nullptr;
  auto f = New({}, nullptr, local, logIPs, prev, std::move(logf));
  f->shieldsUp_ = true;
  return f;
}

size_t Filter::FlowCacheLen() const {
  std::lock_guard lock(state_->mu);
  return state_->lru.Len();
}

// Returns Drop or Accept when it decides and noVerdict otherwise; `reason` is set only on its
// drops.
Response Filter::pre(const Parsed& p, Direction dir, uint8_t flags, std::string_view& reason) const {
  // An empty buffer is accepted with no check and no log line.
  if (p.b.empty()) return Response::Accept;
  if (p.b.size() < 20) {
    logRateLimit(flags, p, dir, Response::Drop, "too short");
    reason = ReasonTooShort;
    return Response::Drop;
  }
  if (p.IPProto == Proto::Unknown) {
    logRateLimit(flags, p, dir, Response::Drop, "unknown proto");
    reason = ReasonUnknownProtocol;
    return Response::Drop;
  }
  const Addr& dst = p.Dst.addr();
  if (packet::IsMulticast(dst)) {
    logRateLimit(flags, p, dir, Response::Drop, "multicast");
    reason = ReasonMulticast;
    return Response::Drop;
  }
  // A link-local destination is dropped unless some LinkLocalAllowHooks entry returns true; the
  // hook's text is ignored. kMetadataAddr skips this step and goes on to the later checks.
  if (packet::IsLinkLocalUnicast(dst) && dst != kMetadataAddr) {
    bool allowed = false;
    for (const auto& hook : LinkLocalAllowHooks) {
      if (hook(p).first) {
        allowed = true;
        break;
      }
    }
    if (!allowed) {
      logRateLimit(flags, p, dir, Response::Drop, "link-local-unicast");
      reason = ReasonLinkLocalUnicast;
      return Response::Drop;
    }
  }
  // Fragments are accepted here in both directions, so they never reach the rules, the hooks or
  // the flow cache.
  if (p.IPProto == Proto::Fragment) {
    logRateLimit(flags, p, dir, Response::Accept, "fragment");
    return Response::Accept;
  }
  return Response::noVerdict;
}

Response Filter::RunIn(const Parsed& p, uint8_t flags) const { return runInWithFlags(p, flags); }

Response Filter::runInWithFlags(const Parsed& p, uint8_t flags) const {
  std::string_view reason;
  Response r = pre(p, Direction::In, flags, reason);
  // pre's verdicts return at once and are already logged.
  if (r == Response::Drop || r == Response::Accept) return r;
  const char* why = "";
  std::string hook_why;
  // A packet that is neither version 4 nor 6 is dropped without asking any hook.
  if (p.IPVersion == 4) {
    r = runIn4(p, why);
  } else if (p.IPVersion == 6) {
    r = runIn6(p, why);
  } else {
    r = Response::Drop;
    why = "not-ip";
  }
  // With no rule verdict the default is Drop; hooks are asked in order, and the first that allows
  // ends the loop.
  if (r == Response::noVerdict) {
    r = Response::Drop;
    for (const auto& hook : IngressAllowHooks) {
      const Parsed copy = p;
      auto [allow, text] = hook(copy);
      if (allow) {
        r = Response::Accept;
        // The text is moved into hook_why, which outlives the loop, so `why` can point into it
        // until the log call.
        hook_why = std::move(text);
        why = hook_why.c_str();
        break;
      }
    }
  }
  logRateLimit(flags, p, Direction::In, r, why);
  return r;
}

Response Filter::runIn4(const Parsed& p, const char*& why) const {
  return runIn(p, local4_, flat4_, Proto::ICMPv4, why);
}

Response Filter::runIn6(const Parsed& p, const char*& why) const {
  return runIn(p, local6_, flat6_, Proto::ICMPv6, why);
}

// Returns Accept or noVerdict, never Drop. The destination must be one of this node's own prefixes
// before any protocol is looked at, so even return traffic to another address gets no verdict.
Response Filter::runIn(const Parsed& p, const filtertype::PrefixSet& local, const Flat& matches, Proto icmp,
                       const char*& why) const {
  if (!local.Contains(p.Dst.addr())) {
    why = "destination not allowed";
    return Response::noVerdict;
  }
  switch (p.IPProto) {
    case Proto::ICMPv4:
    case Proto::ICMPv6:
      // ICMP of the other family falls through to the portless check below.
      if (p.IPProto != icmp) break;
      // Echo replies and ICMP errors need no rule; echo requests need a rule covering both
      // addresses, whatever its ports or protocols.
      if (p.IsEchoResponse() || p.IsError()) {
        why = "icmp response ok";
        return Response::Accept;
      }
      if (matchIPsOnly(matches, p)) {
        why = "icmp ok";
        return Response::Accept;
      }
      why = "no rules matched";
      return Response::noVerdict;
    case Proto::TCP:
      // Only a bare SYN is judged. For example, an ACK gives ACK & (SYN|ACK) = ACK and a SYN-ACK
      // gives SYN|ACK; neither equals SYN, so both are accepted.
      if ((p.TCPFlags & packet::TCPSynAck) != packet::TCPSyn) {
        why = "tcp non-syn";
        return Response::Accept;
      }
      if (match(matches, p)) {
        why = "tcp ok";
        return Response::Accept;
      }
      why = "no rules matched";
      return Response::noVerdict;
    case Proto::UDP:
    case Proto::SCTP:
      // The flow cache comes first, so replies to flows this node started pass without a rule.
      if (cached(p)) {
        why = "cached";
        return Response::Accept;
      }
      if (match(matches, p)) {
        why = "ok";
        return Response::Accept;
      }
      why = "no rules matched";
      return Response::noVerdict;
    case Proto::LXMP:
      why = "lxmp ok";
      return Response::Accept;
    default:
      break;
  }
  // Any other protocol needs a rule that names it with a destination open on all ports, since
  // there is no port to compare.
  if (matchProtoAndIPsOnlyIfAllPorts(matches, p)) {
    why = "other-portless ok";
    return Response::Accept;
  }
  why = unknownProtoText(p.IPProto);
  return Response::noVerdict;
}

// For a reply, the packet's own tuple equals the mirrored tuple that UpdateOutboundFlowState
// stored. Get also refreshes the entry's recency, as the FlowCache test shows.
bool Filter::cached(const Parsed& p) const {
  const packet::Tuple t = p.MakeTuple();
  std::lock_guard lock(state_->mu);
  return state_->lru.Get(t);
}

bool Filter::srcHasAnyCap(const Addr& src, const std::vector<std::string>& caps) const {
  // Without a capability test, no source holds any capability; with one, the first capability held
  // ends the search.
  if (!srcIPHasCap_) return false;
  for (const auto& c : caps) {
    if (srcIPHasCap_(src, c)) return true;
  }
  return false;
}

Filter::Flat Filter::flatten(const std::vector<Match>& ms) {
  Flat flat;
  flat.rules.reserve(ms.size());
  for (const auto& m : ms) {
    FlatRule r{};
    for (auto proto : m.IPProto) {
      const auto v = static_cast<uint8_t>(proto);
      // v >> 6 picks one of four 64-bit words and v & 63 the bit in it; e.g. protocol 132 sets bit
      // 4 of word 2.
      r.protos[v >> 6] |= uint64_t{1} << (v & 63);
    }
    // The ranges are half-open; a rule without sources gets an empty range and can match only
    // through SrcCaps.
    r.srcBegin = static_cast<uint32_t>(flat.srcs.size());
    for (const auto& src : m.Srcs) flat.srcs.push_back(filtertype::NetMask::Of(src));
    r.srcEnd = static_cast<uint32_t>(flat.srcs.size());
    r.dstBegin = static_cast<uint32_t>(flat.dsts.size());
    for (const auto& d : m.Dsts) flat.dsts.push_back({filtertype::NetMask::Of(d.Net), d.Ports});
    r.dstEnd = static_cast<uint32_t>(flat.dsts.size());
    // This points into `ms`, so `ms` must not be reallocated or copied while the flat form is in
    // use.
    r.match = &m;
    flat.rules.push_back(r);
  }
  return flat;
}

namespace {

bool hasProto(const uint64_t (&protos)[4], Proto p) {
  const auto v = static_cast<uint8_t>(p);
  return (protos[v >> 6] >> (v & 63)) & 1;
}

template <class Rule>
bool srcsContain(const std::vector<filtertype::NetMask>& srcs, const Rule& r, const filtertype::AddrKey& k) {
  for (uint32_t i = r.srcBegin; i < r.srcEnd; i++) {
    if (srcs[i].Contains(k)) return true;
  }
  return false;
}

}  // namespace

// A rule matches when it names the protocol, its source prefixes or SrcCaps admit the source, and
// one destination covers both port and address; the first such rule ends the walk.
bool Filter::match(const Flat& rules, const Parsed& p) const {
  const auto src = filtertype::AddrKey::Of(p.Src.addr());
  const auto dst = filtertype::AddrKey::Of(p.Dst.addr());
  const uint16_t port = p.Dst.port();
  for (const auto& r : rules.rules) {
    if (!hasProto(r.protos, p.IPProto)) continue;
    // The capability callback runs only when no source prefix contains the source.
    if (!srcsContain(rules.srcs, r, src) && !srcHasAnyCap(p.Src.addr(), r.match->SrcCaps)) continue;
    for (uint32_t i = r.dstBegin; i < r.dstEnd; i++) {
      const auto& d = rules.dsts[i];
      if (d.ports.Contains(port) && d.net.Contains(dst)) return true;
    }
  }
  return false;
}

// Protocols and ports are ignored. The first pass needs a source prefix and a destination net from
// the same rule; the second accepts a source holding any rule's SrcCaps without looking at that
// rule's destinations.
bool Filter::matchIPsOnly(const Flat& rules, const Parsed& p) const {
  const auto src = filtertype::AddrKey::Of(p.Src.addr());
  const auto dst = filtertype::AddrKey::Of(p.Dst.addr());
  for (const auto& r : rules.rules) {
    if (!srcsContain(rules.srcs, r, src)) continue;
    for (uint32_t i = r.dstBegin; i < r.dstEnd; i++) {
      if (rules.dsts[i].net.Contains(dst)) return true;
    }
  }
  if (srcIPHasCap_) {
    for (const auto& r : rules.rules) {
      if (srcHasAnyCap(p.Src.addr(), r.match->SrcCaps)) return true;
    }
  }
  return false;
}

// Unlike match, capabilities never count here, and any destination with a port limit is skipped.
bool Filter::matchProtoAndIPsOnlyIfAllPorts(const Flat& rules, const Parsed& p) const {
  const auto src = filtertype::AddrKey::Of(p.Src.addr());
  const auto dst = filtertype::AddrKey::Of(p.Dst.addr());
  for (const auto& r : rules.rules) {
    if (!hasProto(r.protos, p.IPProto) || !srcsContain(rules.srcs, r, src)) continue;
    for (uint32_t i = r.dstBegin; i < r.dstEnd; i++) {
      const auto& d = rules.dsts[i];
      if (d.ports.IsAll() && d.net.Contains(dst)) return true;
    }
  }
  return false;
}

std::pair<Response, std::string_view> Filter::RunOut(const Parsed& p, uint8_t flags) const {
  std::string_view reason;
  Response r = pre(p, Direction::Out, flags, reason);
  // pre's Accept (an empty packet or a fragment) returns before the flow is recorded.
  if (r == Response::Drop || r == Response::Accept) return {r, reason};
  UpdateOutboundFlowState(p);
  logRateLimit(flags, p, Direction::Out, Response::Accept, "ok out");
  return {Response::Accept, {}};
}

void Filter::UpdateOutboundFlowState(const Parsed& p) const {
  if (p.IPProto != Proto::UDP && p.IPProto != Proto::SCTP) return;
  // The reply's tuple: its source is our destination.
  const packet::Tuple t = packet::Tuple::Make(p.IPProto, p.Dst, p.Src);
  std::lock_guard lock(state_->mu);
  state_->lru.Add(t);
}

// Runs the flow through the same inbound path as RunIn with flags 0, so nothing is logged, though
// ingress hooks are still asked.
Response Filter::Check(const Addr& src, const Addr& dst, uint16_t dport, Proto proto) const {
  if (!src.IsValid()) return Response::Drop;
  // Only the v4-to-v6 mix is refused here; a v6 source goes to the v6 rules whatever its
  // destination.
  if (src.Is4() && dst.Is6()) return Response::Drop;
  // A synthetic 20-byte record: enough for the pre-checks, no transport
  // bytes, so ICMP is judged by addresses alone.
  static const std::array<uint8_t, 20> dummy{};
  Parsed p;
  p.b = dummy;
  p.length = dummy.size();
  p.subofs = p.dataofs = dummy.size();
  p.IPVersion = src.Is4() ? 4 : 6;
  p.IPProto = proto;
  // The source port is 0, so for UDP and SCTP the flow cache is asked about that tuple.
  p.Src = util::netip::AddrPort(src, 0);
  p.Dst = util::netip::AddrPort(dst, dport);
  // TCP is given SYN so the rules decide; otherwise the non-SYN exemption would accept every TCP
  // check.
  if (proto == Proto::TCP) p.TCPFlags = packet::TCPSyn;
  return runInWithFlags(p, 0);
}

std::optional<std::map<std::string, std::vector<lantcfg::RawMessage>>> Filter::CapsWithValues(const Addr& src,
                                                                                                 const Addr& dst) const {
  // An address of neither family yields nothing.
  const std::vector<Match>* ms = src.Is4() ? &cap4_ : src.Is6() ? &cap6_ : nullptr;
  std::optional<std::map<std::string, std::vector<lantcfg::RawMessage>>> out;
  if (!ms) return out;
  for (const auto& m : *ms) {
    if (!m.SrcsContains.Contains(src)) continue;
    for (const auto& c : m.Caps) {
      if (c.Cap.empty() || !c.Dst.Contains(dst)) continue;
      // The map is created on the first hit, so callers get nothing rather than an empty map when
      // no grant applies.
      if (!out) out.emplace();
      auto& values = (*out)[c.Cap];
      // Values for one capability from several rules are appended in rule order, duplicates kept.
      values.insert(values.end(), c.Values.begin(), c.Values.end());
    }
  }
  return out;
}

void Filter::logRateLimit(uint8_t flags, const Parsed& p, Direction dir, Response r, std::string_view why) const {
  if (flags == 0 || !logf_.enabled()) return;
  const Addr& src = p.Src.addr();
  const Addr& dst = p.Dst.addr();
  const auto& logIPs = p.IPVersion == 4 ? logIPs4_ : logIPs6_;
  // Both addresses must lie in the log ranges; any version other than 4 uses the v6 set.
  if (!logIPs.Contains(src) || !logIPs.Contains(dst)) return;
  // Outbound drops of multicast, link-local and IGMP traffic are never logged.
  if (dir == Direction::Out && r == Response::Drop &&
      (packet::IsMulticast(dst) || (packet::IsLinkLocalUnicast(dst) && dst != kMetadataAddr) ||
       p.IPProto == Proto::IGMP)) {
    return;
  }
  const char* word = nullptr;
  bool dump = false;
  // Short-circuiting takes a token only when the verdict and its flag call for a line; other
  // verdicts are never logged.
  if (r == Response::Drop && (flags & LogDrops) && dropLimiter().Allow()) {
    word = "Drop";
    dump = flags & HexdumpDrops;
  } else if (r == Response::Accept && (flags & LogAccepts) && acceptLimiter().Allow()) {
    word = "[v1] Accept";
    dump = flags & HexdumpAccepts;
  }
  if (!word) return;
  std::string hex = dump ? packet::Hexdump(p.b) + "\n" : std::string();
  logf_("%s: %s %d %s\n%s", word, p.String(), p.b.size(), why, hex);
}

}  // namespace filter
