// The rule compiler: the control server's filter rules as Matches.
#include "util/format.h"
#include "wgengine/filter/filter.h"

namespace filter {

namespace {

using u128 = unsigned __int128;

// Packs the 16 bytes most significant first, so integer order is address order.
u128 toBits(const Addr& a) {
  u128 v = 0;
  for (uint8_t b : a.As16()) v = v << 8 | b;
  return v;
}

Addr fromBits(u128 v, bool is4) {
  std::array<uint8_t, 16> b;
  for (int i = 15; i >= 0; i--) {
    b[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  // An IPv4 result takes only the last four bytes.
  return is4 ? Addr::V4({b[12], b[13], b[14], b[15]}) : Addr::V6(b);
}

// The fewest prefixes that cover exactly [from, to].
std::vector<Prefix> rangePrefixes(const Addr& from, const Addr& to) {
  std::vector<Prefix> out;
  const bool is4 = from.Is4();
  const int width = is4 ? 32 : 128;
  u128 lo = toBits(from), hi = toBits(to);
  // Builds a mask of the n low bits; n of 128 is special-cased because shifting by the full width
  // is undefined.
  auto lowBits = [](int n) { return n >= 128 ? ~static_cast<u128>(0) : (static_cast<u128>(1) << n) - 1; };
  while (true) {
    // The largest aligned block that starts at lo and ends within hi.
    int host = 0;
    while (host < width && (lo & lowBits(host + 1)) == 0 && (lo | lowBits(host + 1)) <= hi) host++;
    out.push_back(Prefix(fromBits(lo, is4), width - host));
    const u128 last = lo | lowBits(host);
    // Stopping before lo = last + 1 keeps a block that ends at all ones (the whole IPv6 range)
    // from wrapping lo to zero.
    if (last >= hi) break;
    lo = last + 1;
  }
  return out;
}

util::Result<Addr> parseAddr(std::string_view text) { return Addr::Parse(text); }

}  // namespace

util::Result<IPSetEntry> ParseIPSet(std::string_view text) {
  IPSetEntry e;
  if (text == "*") {
    e.prefixes = {Prefix(Addr::V4({0, 0, 0, 0}), 0), Prefix(Addr::V6({}), 0)};
    return e;
  }
  // The rest of the text is the capability name, possibly empty, and the entry gets no prefixes.
  if (text.starts_with("cap:")) {
    e.cap = std::string(text.substr(4));
    return e;
  }
  if (text.find('/') == std::string_view::npos) {
    const size_t dash = text.find('-');
    // Exactly one dash means a range; text with more dashes is parsed as one address and fails.
    if (dash != std::string_view::npos && text.find('-', dash + 1) == std::string_view::npos) {
      auto from = parseAddr(text.substr(0, dash));
      if (!from) return from.error();
      auto to = parseAddr(text.substr(dash + 1));
      if (!to) return to.error();
      // Parse errors of either end pass through unchanged; mixed families and reversed ends are
      // rejected here.
      if (from->Is4() != to->Is4() || *to < *from) return util::Errorf("invalid IP range %q", text);
      e.prefixes = rangePrefixes(*from, *to);
      return e;
    }
    std::string_view addr_text = text;
    // A zone such as %eth0 is dropped before parsing.
    if (size_t zone = addr_text.find('%'); zone != std::string_view::npos) addr_text = addr_text.substr(0, zone);
    auto a = parseAddr(addr_text);
    if (!a) return util::Errorf("invalid IP address %q", text);
    e.prefixes = {Prefix(*a, a->BitLen())};
    return e;
  }
  auto p = Prefix::Parse(text);
  if (!p) return p.error();
  // Host bits make the entry an error instead of being masked off.
  if (p->Masked() != *p) return util::Errorf("%v contains non-network bits set", *p);
  e.prefixes = {*p};
  return e;
}

std::pair<std::vector<Match>, util::Error> MatchesFromFilterRules(const std::vector<lantcfg::FilterRule>& rules) {
  std::vector<Match> out;
  out.reserve(rules.size());
  util::Error err;
  for (const auto& rule : rules) {
    // SrcBits or DstBits anywhere discard every match compiled so far.
    if (!rule.SrcBits.empty()) {
      return {{}, util::Error::New("unexpected SrcBits; control plane should not send this to this client version")};
    }
    Match m;
    if (rule.IPProto.empty()) {
      m.IPProto = {packet::Proto::TCP, packet::Proto::UDP, packet::Proto::ICMPv4, packet::Proto::ICMPv6};
    } else {
      for (int p : rule.IPProto) {
        // Numbers outside 0–255 are dropped, which can leave the list empty.
        if (p >= 0 && p <= 255) m.IPProto.push_back(static_cast<packet::Proto>(p));
      }
    }
    for (const auto& s : rule.SrcIPs) {
      auto set = ParseIPSet(s);
      if (!set) {
        // Only the first parse error is kept; the bad entry is skipped and the rest of the rule
        // still compiles.
        if (!err) err = set.error();
        continue;
      }
      m.Srcs.insert(m.Srcs.end(), set->prefixes.begin(), set->prefixes.end());
      if (!set->cap.empty()) m.SrcCaps.push_back(std::move(set->cap));
    }
    for (const auto& d : rule.DstPorts) {
      if (d.Bits) {
        return {{}, util::Error::New("unexpected DstBits; control plane should not send this to this client version")};
      }
      auto set = ParseIPSet(d.IP);
      if (!set) {
        if (!err) err = set.error();
        continue;
      }
      if (!set->cap.empty()) {
        // This error replaces any error kept so far.
        err = util::Errorf("unexpected capability %q in DstPorts", set->cap);
        continue;
      }
      for (const auto& p : set->prefixes) m.Dsts.push_back({p, {d.Ports.First, d.Ports.Last}});
    }
    for (const auto& grant : rule.CapGrant) {
      for (const auto& dst : grant.Dsts) {
        // For each destination: one entry without values for each plain capability, then one entry
        // per CapMap item with its values.
        for (const auto& cap : grant.Caps) m.Caps.push_back({dst, cap, {}});
        for (const auto& [cap, values] : grant.CapMap) m.Caps.push_back({dst, cap, values});
      }
    }
    m.Prepare();
    out.push_back(std::move(m));
  }
  // The matches come back even when err is set.
  return {std::move(out), err};
}

std::pair<std::any, util::Error> CompileForNetworkMap(const std::vector<lantcfg::FilterRule>& rules) {
  auto [matches, err] = MatchesFromFilterRules(rules);
  return {SharedMatches(std::make_shared<const std::vector<Match>>(std::move(matches))), err};
}

const std::vector<Match>& MatchesOf(const std::any& compiled) {
  static const std::vector<Match> none;
  // An empty any, another type or a null pointer all give the shared empty list.
  if (const auto* m = std::any_cast<SharedMatches>(&compiled); m && *m) return **m;
  return none;
}

}  // namespace filter
