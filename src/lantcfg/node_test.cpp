/*
 * Checks the node name helpers: how the network suffix is taken from the self node's name, how a
 * free-form host name becomes a DNS label, and which display names InitDisplayNames derives for a
 * peer.
 */
#include "lantcfg/node.h"

#include <gtest/gtest.h>

#include "lantcfg/testdata.h"

namespace lantcfg {
namespace {

TEST(LantcfgNode, NetworkSuffix) {
  EXPECT_EQ(NetworkSuffix("self.example.lant.net."), "example.lant.net");
  EXPECT_EQ(NetworkSuffix(".self.example."), "example");
  EXPECT_EQ(NetworkSuffix("lonely."), "lonely");
  EXPECT_EQ(NetworkSuffix(""), "");
}

TEST(LantcfgNode, SanitizeLabel) {
  EXPECT_EQ(SanitizeLabel("My_Laptop 2"), "my-laptop-2");
  EXPECT_EQ(SanitizeLabel("--x--"), "x");
  // Bytes outside ASCII are dropped rather than replaced, so only the t survives.
  EXPECT_EQ(SanitizeLabel("\xc3\xa9t\xc3\xa9"), "t");
  EXPECT_EQ(SanitizeLabel("***"), "");
  // The input is 64 characters; the expected 62 a's show that a cut which would leave '-' at the
  // end also drops that '-'.
  EXPECT_EQ(SanitizeLabel(std::string(62, 'a') + "-b"), std::string(62, 'a')) << "no '-' left at the cut";
}

TEST(LantcfgNode, DisplayNames) {
  const auto key = testdata::FilledKey<key::NodePublic>(0x5a);
  struct Case {
    std::string name;
    std::optional<std::string> hostname;  // absent: no Hostinfo
    std::string computed, host, with_host;
  };
  // Rows run from a name inside the self suffix, through a foreign name, to empty names that fall
  // back first to the sanitised hostname and then to the key's text.
  const Case cases[] = {
      {"peer.example.lant.net.", "PEER", "peer", "", "peer"},
      {"peer.example.lant.net.", "laptop", "peer", "laptop", "peer (laptop)"},
      {"peer.other.net.", std::nullopt, "peer.other.net", "", "peer.other.net"},
      {"", "My Box", "my-box", "", "my-box"},
      {"", std::nullopt, key.String(), "", key.String()},
      {"", "", key.String(), "", key.String()},
  };
  for (const auto& c : cases) {
    Node n;
    n.Name = c.name;
    n.Key = key;
    if (c.hostname) {
      n.Hostinfo.emplace();
      n.Hostinfo->Hostname = *c.hostname;
    }
    n.InitDisplayNames(NetworkSuffix("self.example.lant.net."));
    EXPECT_EQ(n.ComputedName, c.computed) << c.name;
    EXPECT_EQ(n.computedHostIfDifferent, c.host) << c.name;
    EXPECT_EQ(n.ComputedNameWithHost, c.with_host) << c.name;
  }
}

}  // namespace
}  // namespace lantcfg
