#include "net/netcheck/plan.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

using namespace std::chrono_literals;

lantcfg::ZEZEMap MapOf(int regions, int nodesPerRegion = 1) {
  lantcfg::ZEZEMap m;
  for (int r = 1; r <= regions; r++) {
    lantcfg::ZEZERegion reg;
    reg.RegionID = r;
    for (int i = 0; i < nodesPerRegion; i++) {
      lantcfg::ZEZENode n;
      n.Name = std::to_string(r) + static_cast<char>('a' + i);
      n.RegionID = r;
      n.HostName = n.Name + ".example";
      reg.Nodes.push_back(n);
    }
    m.Regions[r] = reg;
  }
  return m;
}

netmon::State Link(bool v4, bool v6) {
  netmon::State s;
  s.HaveV4 = v4;
  s.HaveV6 = v6;
  return s;
}

// "name@delay" per probe, for compact expectations.
std::vector<std::string> Describe(const std::vector<Probe>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) {
    out.push_back(p.node + "@" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(p.delay).count()));
  }
  return out;
}

TEST(ProbePlanTest, Initial) {
  auto dm = MapOf(3, 2);
  dm.Regions[2]->Nodes[0].IPv6 = "none";  // only its second node over IPv6
  dm.Regions[2]->Nodes[1].IPv4 = "192.0.2.1";
  dm.Regions[3]->NoMeasureNoHome = true;
  const auto plan = MakeProbePlanInitial(dm, Link(true, true));
  ASSERT_EQ(plan.size(), 4u);
  EXPECT_EQ(Describe(plan.at("region-1-v4")), (std::vector<std::string>{"1a@0", "1b@100", "1a@200"}));
  EXPECT_EQ(Describe(plan.at("region-1-v6")), (std::vector<std::string>{"1a@0", "1b@100", "1a@200"}));
  EXPECT_EQ(Describe(plan.at("region-2-v6")), (std::vector<std::string>{"2b@100"}));
  EXPECT_EQ(plan.at("region-2-v4").size(), 3u);
  EXPECT_EQ(plan.at("region-1-v6")[0].proto, ProbeProto::IPv6);
}

TEST(ProbePlanTest, FamiliesFollowTheLinkAndTheNode) {
  struct Case {
    const char* name;
    netmon::State link;
    std::string ipv4, ipv6, testIP;
    std::vector<std::string> sets;
    int stunPort = 0;
  };
  for (const auto& tc : std::vector<Case>{
           {"v4 link", Link(true, false), "", "", "", {"region-1-v4"}},
           {"no link, loopback relay", Link(false, false), "127.0.0.1", "", "", {"region-1-v4"}},
           {"no link, test address", Link(false, false), "", "", "127.0.0.9", {"region-1-v4"}},
           {"v4 none", Link(true, true), "none", "", "", {"region-1-v6"}},
           {"v4 field holds v6", Link(true, false), "2001:db8::1", "", "", {}},
           {"v6 link, v6 none", Link(false, true), "", "none", "", {}},
           {"STUN off", Link(true, true), "", "", "", {}, -1},
       }) {
    SCOPED_TRACE(tc.name);
    auto dm = MapOf(1);
    auto& n = dm.Regions[1]->Nodes[0];
    n.IPv4 = tc.ipv4;
    n.IPv6 = tc.ipv6;
    n.STUNTestIP = tc.testIP;
    n.STUNPort = tc.stunPort;
    std::vector<std::string> sets;
    for (const auto& [name, _] : MakeProbePlanInitial(dm, tc.link)) sets.push_back(name);
    EXPECT_EQ(sets, tc.sets);
  }
}

TEST(ProbePlanTest, Incremental) {
  auto dm = MapOf(6, 2);
  dm.Regions[6]->Avoid = true;
  Report last;
  // Fastest first: 2, 3, 1, 5, 4; region 5 was home.
  last.RegionLatency = {{1, 30ms}, {2, 10ms}, {3, 20ms}, {4, 60ms}, {5, 50ms}, {6, 1ms}};
  last.RegionV4Latency = last.RegionLatency;
  last.PreferredZEZE = 5;

  const auto plan = MakeProbePlan(dm, Link(true, true), &last);
  // No IPv6 latency last time: IPv6 only on the first try of the fastest two
  // and of the home region.
  EXPECT_EQ(Describe(plan.at("region-2-v4")), (std::vector<std::string>{"2a@0", "2b@12"}));
  EXPECT_EQ(Describe(plan.at("region-2-v6")), (std::vector<std::string>{"2a@0"}));
  EXPECT_EQ(Describe(plan.at("region-3-v4")), (std::vector<std::string>{"3a@0", "3b@24"}));
  EXPECT_EQ(Describe(plan.at("region-1-v4")), (std::vector<std::string>{"1a@0"}));
  EXPECT_FALSE(plan.contains("region-1-v6"));
  // Home: four tries, from the third on the delay grows by 50 ms a try.
  EXPECT_EQ(Describe(plan.at("region-5-v4")), (std::vector<std::string>{"5a@0", "5b@60", "5a@220", "5b@330"}));
  EXPECT_EQ(Describe(plan.at("region-5-v6")), (std::vector<std::string>{"5a@0"}));
  EXPECT_FALSE(plan.contains("region-4-v4"));  // fourth, not home
  EXPECT_FALSE(plan.contains("region-6-v4"));  // avoided

  // With IPv6 latencies last time the third region is still IPv4 only,
  // while the fastest two keep IPv6 on every try.
  last.RegionV6Latency = {{2, 11ms}};
  const auto dual = MakeProbePlan(dm, Link(true, true), &last);
  EXPECT_EQ(dual.at("region-2-v6").size(), 2u);
  EXPECT_FALSE(dual.contains("region-1-v6"));

  // Without latencies last time: the initial plan.
  Report empty;
  EXPECT_EQ(MakeProbePlan(dm, Link(true, false), &empty), MakeProbePlanInitial(dm, Link(true, false)));
}

}  // namespace
}  // namespace netcheck
