// The relay of the real brimfolio-control program over TLS: the program runs
// with a self-signed certificate, two nodes register with it, find its relay
// pinned by certificate hash in their maps, connect with the fast start the
// meta certificate allows, exchange packets and hear when the other leaves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/io_context.hpp>

#include "net/tlsdial/testcert.h"
#include "relay_nodes.h"
#include "support/process.h"
#include "testing/loop.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using relaytest::As;

TEST(RelayOverTLS, RegisteredNodesExchangePacketsThroughThePinnedRelay) {
  const std::string dir = ::testing::TempDir() + "/relay-tls-e2e";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const tlsdial::TestCert cert = tlsdial::MakeTestCert();
  std::ofstream(dir + "/cert.pem") << cert.cert_pem;
  std::ofstream(dir + "/key.pem") << cert.key_pem;
  testsupport::Process server("control", BRIMFOLIO_CONTROL,
                             {"--state-dir", dir + "/state", "--listen", "127.0.0.1:0", "--authkey", "relay-e2e",
                              "--tls-cert", dir + "/cert.pem", "--tls-key", dir + "/key.pem"},
                             dir + "/stderr.log");
  auto ready = server.WaitEvent("ready", 10s);
  ASSERT_TRUE(ready) << server.Describe();
  const std::string url = testsupport::Str(*ready, "control_url");
  ASSERT_EQ(url.rfind("https://127.0.0.1:", 0), 0u) << url;

  asio::io_context io;
  // The nodes' logs, shown when the test fails.
  std::string logs;
  const relaytest::LoginOptions login{.url = url,
                                      .authKey = "relay-e2e",
                                      .extraRootsPEM = cert.cert_pem,
                                      .logf = util::Logf([&logs](std::string_view l) { logs.append(l).append("\n"); })};
  relaytest::RegisteredNode alpha, beta;
  ASSERT_FALSE(relaytest::StartLogin(io, alpha, "alpha", login));
  ASSERT_FALSE(relaytest::StartLogin(io, beta, "beta", login));
  ASSERT_TRUE(brimtest::RunUntil(io, [&] { return alpha.Registered() && beta.Registered(); }, 20s)) << logs;
  const auto& regions = alpha.map->ZEZEMap->Regions;
  ASSERT_TRUE(regions.contains(900) && regions.at(900));
  const lantcfg::ZEZERegion region = *regions.at(900);
  ASSERT_EQ(region.Nodes.size(), 1u);
  EXPECT_EQ(region.Nodes[0].CertName, "sha256-raw:" + cert.sha256_hex);
  EXPECT_FALSE(region.Nodes[0].InsecureForTests);
  // Its STUN server listens on the same port number, over UDP.
  EXPECT_EQ(region.Nodes[0].STUNPort, region.Nodes[0].ZEZEPort);

  const relaytest::RelayPeers peers(io, region);
  auto a = peers.Connect(alpha.nodeKey), b = peers.Connect(beta.nodeKey);
  // What a received packet carried.
  auto data = [](const std::shared_ptr<relaytest::Received>& got) {
    const auto* p = As<zeze::ReceivedPacket>(*got);
    return p ? std::vector<uint8_t>(p->Data.begin(), p->Data.end()) : std::vector<uint8_t>{};
  };

  for (auto* c : {a.get(), b.get()}) {
    auto got = peers.Receive(*c);
    ASSERT_TRUE(peers.Wait(got));
    ASSERT_TRUE(As<zeze::ServerInfoMessage>(*got)) << ((*got)->ok() ? "other message" : (*got)->error().Message());
    EXPECT_TRUE(c->FastStart()) << "the TLS 1.3 handshake carried no usable meta certificate";
  }
  EXPECT_FALSE(a->ServerPublicKey().IsZero());
  EXPECT_EQ(a->ServerPublicKey(), b->ServerPublicKey());

  // Packets both ways.
  const std::vector<uint8_t> hello{'h', 'e', 'l', 'l', 'o'};
  auto got_b = peers.Receive(*b);
  EXPECT_FALSE(peers.Send(*a, beta.nodeKey.Public(), hello));
  ASSERT_TRUE(peers.Wait(got_b));
  ASSERT_TRUE(As<zeze::ReceivedPacket>(*got_b));
  EXPECT_EQ(As<zeze::ReceivedPacket>(*got_b)->Source, alpha.nodeKey.Public());
  EXPECT_EQ(data(got_b), hello);
  auto got_a = peers.Receive(*a);
  EXPECT_FALSE(peers.Send(*b, alpha.nodeKey.Public(), {'o', 'k'}));
  ASSERT_TRUE(peers.Wait(got_a));
  EXPECT_EQ(data(got_a), (std::vector<uint8_t>{'o', 'k'}));

  // alpha leaves: beta, which sent to alpha, hears that it is gone.
  got_b = peers.Receive(*b);
  a->Close().IgnoreError();
  ASSERT_TRUE(peers.Wait(got_b));
  ASSERT_TRUE(As<zeze::PeerGoneMessage>(*got_b));
  EXPECT_EQ(As<zeze::PeerGoneMessage>(*got_b)->Peer, alpha.nodeKey.Public());
  EXPECT_EQ(As<zeze::PeerGoneMessage>(*got_b)->Reason, zeze::PeerGoneReason::Disconnected);

  // A node the server never registered is not served.
  auto stranger = peers.Connect(key::NewNode());
  auto got_s = peers.Receive(*stranger);
  ASSERT_TRUE(peers.Wait(got_s));
  EXPECT_FALSE(got_s->value().ok());

  b->Close().IgnoreError();
  stranger->Close().IgnoreError();
  EXPECT_TRUE(relaytest::ShutDown(io, {&alpha, &beta}));
}

}  // namespace
