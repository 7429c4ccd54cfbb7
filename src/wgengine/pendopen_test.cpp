/*
 * One test drives an OpenConnTracker on a private io_context whose only known peer is 100.64.0.2.
 * It covers a SYN answered by a SYN-ACK, a SYN ended by an LXMP rejection, and two unanswered SYNs
 * whose timeouts are diagnosed. Peer lookups are lambdas, and log lines collect in `lines`.
 */
#include "wgengine/pendopen.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "net/packet/lxmp.h"
#include "net/packet/testpacket.h"

namespace wgengine {
namespace {

using namespace std::chrono_literals;
namespace tp = packet::testpacket;

packet::Parsed Decode(const std::vector<uint8_t>& b) {
  packet::Parsed p;
  p.Decode(b);
  return p;
}

TEST(OpenConnTracker, AnswersAndRejectionsEndTheWatchTimeoutsAreDiagnosed) {
  boost::asio::io_context io;
  std::vector<std::string> lines;
  auto peer = std::make_shared<lantcfg::Node>();
  peer->Key = key::NewNode().Public();
  peer->DiscoKey = key::NewDisco().Public();
  // A disco key, a nonzero HomeZEZE and Online=true carry Diagnose past its earlier checks to the
  // line with online=yes and no lastseen part.
  peer->HomeZEZE = 900;
  peer->Online = true;
  OpenConnTracker::Peers peers;
  peers.ForIP = [&](util::netip::Addr a) -> netmap::NodeView {
    return a == tp::IP("100.64.0.2") ? peer : nullptr;
  };
  peers.DeviceKnows = [](const key::NodePublic&) { return true; };
  peers.LastRecv = [](const key::NodePublic&) { return std::string("never"); };
  OpenConnTracker t(io.get_executor(), util::Logf([&](std::string_view l) { lines.emplace_back(l); }), peers);

  const auto syn = tp::TCPPacket("100.64.0.1:40000", "100.64.0.2:80", packet::TCPSyn);
  const auto synack = tp::TCPPacket("100.64.0.2:80", "100.64.0.1:40000", packet::TCPSynAck);
  auto p = Decode(syn);
  EXPECT_EQ(t.OnOutbound(p), filter::Response::Accept);
  EXPECT_EQ(t.Pending(), 1u);
  auto answer = Decode(synack);
  // A SYN-ACK carries SYN, so it ends the watch through the reversed tuple.
  EXPECT_EQ(t.OnInbound(answer), filter::Response::Accept);
  EXPECT_EQ(t.Pending(), 0u);

  // A rejection from the peer ends the watch and is not passed on.
  t.OnOutbound(p);
  packet::LXMPRejectedReply r;
  r.IPProto = packet::Proto::TCP;
  r.Src = tp::AP("100.64.0.1:40000");
  r.Dst = tp::AP("100.64.0.2:80");
  auto rej = r.Generate();
  ASSERT_TRUE(rej);
  // The rejection travels from the peer back to this node.
  auto rp = Decode(*rej);
  // The reason is not the app-connector one, so the rejection is dropped rather than shown to the
  // filter.
  EXPECT_EQ(t.OnInbound(rp), filter::Response::DropSilently);
  EXPECT_EQ(t.Pending(), 0u);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "open-conn-track: flow TCP 100.64.0.1:40000 > 100.64.0.2:80 rejected due to acl");

  // Unanswered: diagnosed after the timeout, for a known peer and for none.
  t.OnOutbound(p);
  auto to_nobody = Decode(tp::TCPPacket("100.64.0.1:40001", "100.64.0.9:80", packet::TCPSyn));
  t.OnOutbound(to_nobody);
  // The timers run in real time, so this test waits about five and a half seconds.
  io.run_for(OpenConnTracker::kTimeout + 500ms);
  EXPECT_EQ(t.Pending(), 0u);
  std::vector<std::string> want = {
      "open-conn-track: timeout opening 100.64.0.2:80 to node " + peer->Key.ShortString() +
          "; online=yes, lastRecv=never",
      "open-conn-track: timeout opening 100.64.0.9:80; no associated peer node"};
  // Lines are searched for rather than compared in order, so the result does not depend on which
  // of the two timers fires first.
  for (const auto& w : want) EXPECT_NE(std::find(lines.begin(), lines.end(), w), lines.end()) << w;
}

}  // namespace
}  // namespace wgengine
