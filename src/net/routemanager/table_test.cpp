/*
 * Tests PrefixMap against fixed cases and a brute-force model. The cases cover longest-prefix
 * lookup over nested IPv4 and IPv6 prefixes, exact Get, and the ForEach order. They also check
 * that a Builder started from a table leaves that table and earlier snapshots unchanged, and that
 * equal contents compare equal whatever the insertion order.
 */
#include "net/routemanager/table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

namespace routemanager {
namespace {

namespace netip = util::netip;

netip::Prefix P(const char* s) { return *netip::Prefix::Parse(s); }
netip::Addr A(const char* s) { return *netip::Addr::Parse(s); }

// A reference answer by brute force: the longest prefix in `m` containing `a`.
const int* BruteLookup(const std::map<netip::Prefix, int>& m, netip::Addr a) {
  const int* best = nullptr;
  // Starts below 0 so that a /0 match, whose bits are 0, still beats having no match.
  int best_bits = -1;
  for (const auto& [p, v] : m) {
    // Only prefixes of the address's own family count, matching PrefixMap's separate IPv4 and IPv6
    // roots.
    if (p.addr().Is4() == a.Is4() && p.Contains(a) && p.bits() > best_bits) {
      best = &v;
      best_bits = p.bits();
    }
  }
  return best;
}

TEST(PrefixMap, LookupAndOrder) {
  PrefixMap<int>::Builder b;
  for (auto [p, v] : std::vector<std::pair<const char*, int>>{
           {"10.0.0.0/8", 1}, {"10.1.0.0/16", 2}, {"10.1.2.3/32", 3}, {"0.0.0.0/0", 4}, {"fd7a:115c:a1e0::/48", 5},
           {"::/0", 6}, {"fd7a:115c:a1e0::1/128", 7}}) {
    EXPECT_TRUE(b.Insert(P(p), v)) << p;
  }
  EXPECT_FALSE(b.Insert(P("10.1.0.0/16"), 20));  // replaces
  PrefixMap<int> m = b.Build();
  EXPECT_EQ(m.size(), 7u);
  struct Case {
    const char* addr;
    int want;  // 0: none
  };
  for (const Case& c : {Case{"10.1.2.3", 3}, Case{"10.1.2.4", 20}, Case{"10.2.0.0", 1}, Case{"11.0.0.0", 4},
                        Case{"fd7a:115c:a1e0::1", 7}, Case{"fd7a:115c:a1e0::2", 5}, Case{"2001:db8::1", 6}}) {
    const int* v = m.Lookup(A(c.addr));
    ASSERT_NE(v, nullptr) << c.addr;
    EXPECT_EQ(*v, c.want) << c.addr;
  }
  EXPECT_EQ(m.Get(P("10.1.0.0/16")) ? *m.Get(P("10.1.0.0/16")) : 0, 20);
  // Get is exact: a /17 under the stored /16 is absent.
  EXPECT_EQ(m.Get(P("10.1.0.0/17")), nullptr);
  EXPECT_EQ(m.Lookup(netip::Addr()), nullptr);

  std::vector<netip::Prefix> want = m.Prefixes();
  std::vector<netip::Prefix> sorted = want;
  std::sort(sorted.begin(), sorted.end());
  // Prefixes follows ForEach, whose order must already be the sorted order of netip::Prefix.
  EXPECT_EQ(want, sorted);
}

TEST(PrefixMap, BuildersLeaveTheirBaseAlone) {
  PrefixMap<int>::Builder b;
  b.Insert(P("10.0.0.0/8"), 1);
  b.Insert(P("10.0.0.0/24"), 2);
  b.Insert(P("10.0.1.0/24"), 3);
  const PrefixMap<int> base = b.Build();

  PrefixMap<int>::Builder c(base);
  c.Delete(P("10.0.0.0/24"));
  c.Insert(P("10.0.1.0/24"), 30);
  c.Insert(P("10.0.2.0/24"), 4);
  const PrefixMap<int> changed = c.Build();

  EXPECT_EQ(base.size(), 3u);
  EXPECT_EQ(*base.Lookup(A("10.0.0.1")), 2);
  EXPECT_EQ(*base.Lookup(A("10.0.1.1")), 3);
  EXPECT_EQ(*base.Lookup(A("10.0.2.1")), 1);
  EXPECT_EQ(changed.size(), 3u);
  EXPECT_EQ(*changed.Lookup(A("10.0.0.1")), 1);
  EXPECT_EQ(*changed.Lookup(A("10.0.1.1")), 30);
  EXPECT_EQ(*changed.Lookup(A("10.0.2.1")), 4);
  EXPECT_FALSE(base == changed);

  // Undoing the changes gives a table equal to the base.
  PrefixMap<int>::Builder d(changed);
  d.Insert(P("10.0.0.0/24"), 2);
  d.Insert(P("10.0.1.0/24"), 3);
  EXPECT_TRUE(d.Delete(P("10.0.2.0/24")));
  EXPECT_FALSE(d.Delete(P("10.0.2.0/24")));
  // Equality holds by content because the trie is canonical, even though d holds copied nodes
  // where base has its own.
  EXPECT_TRUE(d.Build() == base);
}

// Random inserts and deletes against a brute-force model, over prefixes
// that nest and share bits, with snapshots that must not move.
using Entries = std::vector<std::pair<netip::Prefix, int>>;

Entries EntriesOf(const PrefixMap<int>& m) {
  Entries out;
  m.ForEach([&](const netip::Prefix& p, int v) { out.emplace_back(p, v); });
  return out;
}

TEST(PrefixMap, AgreesWithBruteForce) {
  std::mt19937 rng(7);
  auto random_prefix = [&]() {
    if (rng() % 2) {
      // Keeping bytes in 0-3 and most IPv6 bytes zero makes random prefixes nest and share long
      // bit runs, so splits, forks and fork removal all occur.
      std::array<uint8_t, 4> b{10, static_cast<uint8_t>(rng() % 4), static_cast<uint8_t>(rng() % 4),
                               static_cast<uint8_t>(rng())};
      return netip::Prefix(netip::Addr::V4(b), static_cast<int>(rng() % 33)).Masked();
    }
    std::array<uint8_t, 16> b{0xfd, 0x7a};
    b[7] = static_cast<uint8_t>(rng() % 4);
    b[15] = static_cast<uint8_t>(rng());
    return netip::Prefix(netip::Addr::V6(b), static_cast<int>(rng() % 129)).Masked();
  };
  std::map<netip::Prefix, int> model;
  PrefixMap<int> table;
  std::vector<std::pair<PrefixMap<int>, std::map<netip::Prefix, int>>> snapshots;
  for (int round = 0; round < 60; ++round) {
    PrefixMap<int>::Builder b(table);
    for (int i = 0; i < 40; ++i) {
      netip::Prefix p = random_prefix();
      if (rng() % 3 == 0) {
        EXPECT_EQ(b.Delete(p), model.erase(p) == 1);
      } else {
        int v = static_cast<int>(rng() % 1000);
        EXPECT_EQ(b.Insert(p, v), !model.count(p));
        model[p] = v;
      }
    }
    // Snapshots still hold earlier roots whose nodes the next builder starts from and shares.
    table = b.Build();
    ASSERT_EQ(table.size(), model.size());
    // Comparing against the map's sorted entries checks content and ForEach order together.
    ASSERT_EQ(EntriesOf(table), Entries(model.begin(), model.end()));
    for (int i = 0; i < 50; ++i) {
      netip::Addr a = random_prefix().addr();
      const int* want = BruteLookup(model, a);
      const int* got = table.Lookup(a);
      ASSERT_EQ(got == nullptr, want == nullptr) << a.String();
      if (got) {
        EXPECT_EQ(*got, *want) << a.String();
      }
    }
    // Snapshots from rounds 0, 10, …, 50 are rechecked after all later rounds have run.
    if (round % 10 == 0) snapshots.emplace_back(table, model);
  }
  for (const auto& [snap, snap_model] : snapshots) {
    EXPECT_EQ(EntriesOf(snap), Entries(snap_model.begin(), snap_model.end()));
  }
  // The same contents built in another order compare equal.
  PrefixMap<int>::Builder fresh;
  // Reverse insertion gives a different history; == must still hold because equal contents give
  // equal shapes.
  for (auto it = model.rbegin(); it != model.rend(); ++it) fresh.Insert(it->first, it->second);
  EXPECT_TRUE(fresh.Build() == table);
}

}  // namespace
}  // namespace routemanager
