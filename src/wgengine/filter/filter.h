// The packet filter. Inbound packets (from peers, to this node) must be
// admitted by a rule from the control server or be return traffic of a flow
// this node started; outbound packets pass once they clear a few sanity
// checks, and outbound UDP and SCTP flows are remembered so that their
// replies are let in. TCP needs no memory: only a bare SYN opens a
// connection, so only bare SYNs are judged against the rules.
//
// A Filter is immutable after construction except for its flow cache, which
// a filter built from a previous one shares with it.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lantcfg/filter.h"
#include "net/packet/packet.h"
#include "net/packet/verdict.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/netip/netip.h"
#include "wgengine/filter/filtertype/filtertype.h"
#include "wgengine/filter/flowcache.h"

namespace filter {

using filtertype::Match;
using util::netip::Addr;
using util::netip::Prefix;

using packet::Response;
// "Drop", "DropSilently", "Accept", "noVerdict"; "???" otherwise.
std::string ToString(Response r);

using packet::RunFlags;
using enum packet::RunFlags;

// Labels of outbound drops (the wrapper's dropped-packets metric).
inline constexpr std::string_view ReasonTooShort = "too_short";
inline constexpr std::string_view ReasonUnknownProtocol = "unknown_protocol";
inline constexpr std::string_view ReasonMulticast = "multicast";
inline constexpr std::string_view ReasonLinkLocalUnicast = "link_local_unicast";

// Whether the node with address `src` holds capability `cap`.
using CapTestFunc = std::function<bool(const Addr& src, std::string_view cap)>;
// Asked about a packet no rule admitted (or a link-local destination):
// whether to let it through and why.
using AllowHook = std::function<std::pair<bool, std::string>(const packet::Parsed& p)>;

// The rules as the control server sends them, compiled; the first error met
// is returned beside what compiled. The two obsolete bit fields fail the
// whole compilation.
std::pair<std::vector<Match>, util::Error> MatchesFromFilterRules(const std::vector<lantcfg::FilterRule>& rules);

// The compiled rules as a network map carries them (NetworkMap::PacketFilter).
using SharedMatches = std::shared_ptr<const std::vector<Match>>;
// The rules compiled into the form a network map carries (SharedMatches),
// with the first error met; what compiled is used even beside an error.
std::pair<std::any, util::Error> CompileForNetworkMap(const std::vector<lantcfg::FilterRule>& rules);
// The rules inside a network map's compiled filter; empty when it holds none.
const std::vector<Match>& MatchesOf(const std::any& compiled);

// The prefixes one source or destination text stands for, or the capability
// it names ("cap:NAME"); exposed for tests of the compiler.
struct IPSetEntry {
  std::vector<Prefix> prefixes;
  std::string cap;
};
util::Result<IPSetEntry> ParseIPSet(std::string_view text);

class Filter final : public packet::PacketFilter {
 public:
  // `local` are the destinations this node accepts traffic for, `logIPs`
  // those whose traffic may be logged. With `prev`, the flow cache carries
  // over.
  static std::shared_ptr<Filter> New(std::vector<Match> matches, CapTestFunc src_has_cap,
                                     const std::vector<Prefix>& local, const std::vector<Prefix>& logIPs,
                                     const Filter* prev, util::Logf logf);
  // No rules: only return traffic, TCP non-SYNs, ICMP responses and LXMP
  // come in. The flow cache carries over only from another shields-up filter.
  static std::shared_ptr<Filter> NewShieldsUpFilter(const std::vector<Prefix>& local,
                                                    const std::vector<Prefix>& logIPs, const Filter* prev,
                                                    util::Logf logf);

  Response RunIn(const packet::Parsed& p, uint8_t flags) const override;
  std::pair<Response, std::string_view> RunOut(const packet::Parsed& p, uint8_t flags) const override;
  // Records an outbound UDP or SCTP flow so that its replies are let in.
  void UpdateOutboundFlowState(const packet::Parsed& p) const override;
  // The inbound verdict on a flow, without logging.
  Response Check(const Addr& src, const Addr& dst, uint16_t dport, packet::Proto proto) const;
  // The capabilities the rules grant `src` towards `dst`, with their values;
  // nothing when none.
  std::optional<std::map<std::string, std::vector<lantcfg::RawMessage>>> CapsWithValues(const Addr& src,
                                                                                          const Addr& dst) const;

  bool IsShieldsUp() const override { return shieldsUp_; }
  // The rules of each family as they are matched.
  const std::vector<Match>& Matches4() const { return matches4_; }
  const std::vector<Match>& Matches6() const { return matches6_; }
  // The number of flows remembered (shared with related filters).
  size_t FlowCacheLen() const;

  // Set by the builder before the filter is installed; read-only afterwards.
  std::vector<AllowHook> IngressAllowHooks;
  std::vector<AllowHook> LinkLocalAllowHooks;

 private:
  // One family's rules laid out flat for the per-packet walk: each rule's
  // sources and destinations are ranges of two shared arrays.
  struct FlatRule {
    uint64_t protos[4];
    uint32_t srcBegin, srcEnd, dstBegin, dstEnd;
    const Match* match;
  };
  struct FlatDst {
    filtertype::NetMask net;
    filtertype::PortRange ports;
  };
  struct Flat {
    std::vector<FlatRule> rules;
    std::vector<filtertype::NetMask> srcs;
    std::vector<FlatDst> dsts;
  };
  static Flat flatten(const std::vector<Match>& ms);
  struct State {
    std::mutex mu;
    FlowCache lru{512};
  };
  enum class Direction { In, Out };

  Filter() = default;
  Filter(const Filter&) = delete;  // the flat rules point into the filter's own matches
  Filter& operator=(const Filter&) = delete;

  Response pre(const packet::Parsed& p, Direction dir, uint8_t flags, std::string_view& reason) const;
  Response runIn4(const packet::Parsed& p, const char*& why) const;
  Response runIn6(const packet::Parsed& p, const char*& why) const;
  Response runIn(const packet::Parsed& p, const filtertype::PrefixSet& local, const Flat& rules, packet::Proto icmp,
                 const char*& why) const;
  bool cached(const packet::Parsed& p) const;
  bool match(const Flat& rules, const packet::Parsed& p) const;
  bool matchIPsOnly(const Flat& rules, const packet::Parsed& p) const;
  bool matchProtoAndIPsOnlyIfAllPorts(const Flat& rules, const packet::Parsed& p) const;
  bool srcHasAnyCap(const Addr& src, const std::vector<std::string>& caps) const;
  Response runInWithFlags(const packet::Parsed& p, uint8_t flags) const;
  void logRateLimit(uint8_t flags, const packet::Parsed& p, Direction dir, Response r, std::string_view why) const;


  util::Logf logf_;
  filtertype::PrefixSet local4_, local6_;
  filtertype::PrefixSet logIPs4_, logIPs6_;
  CapTestFunc srcIPHasCap_;
  std::vector<Match> matches4_, matches6_;
  Flat flat4_, flat6_;  // of matches4_ and matches6_
  std::vector<Match> cap4_, cap6_;
  std::shared_ptr<State> state_;
  bool shieldsUp_ = false;
};

}  // namespace filter
