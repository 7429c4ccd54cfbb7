#include "net/lxtun/wrapper.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "net/packet/testpacket.h"
#include "testing/loop.h"
#include "wgengine/filter/filter.h"
#include "wgengine/filter/testrules.h"

namespace lxtun {
namespace {

using namespace packet::testpacket;
using packet::Proto;
using namespace std::chrono_literals;

// A TUN device that records what it is given and lets the test play the host.
class FakeDevice : public Device {
 public:
  std::string Name() const override { return "test"; }
  int MTU() const override { return 1280; }
  int BatchSize() const override { return 1; }
  // Records each packet the wrapper hands to the host. Once closed it returns an error instead,
  // which is where the Injection test's "device closed" message comes from.
  util::Error Write(std::span<const uint8_t> packet) override {
    if (closed) return util::Error::New("device closed");
    written.emplace_back(packet.begin(), packet.end());
    return {};
  }
  // The wrapper registers its read callback here, and Send calls it directly, so Send can only be
  // used after this has been set.
  void SetReadFunc(ReadFunc fn) override { read = std::move(fn); }
  void SetEventFunc(EventFunc fn) override { event = std::move(fn); }
  void Close() override { closed = true; }

  // The host sends a packet.
  void Send(std::vector<uint8_t> b) { read(b); }

  // Packets delivered to the host, in arrival order; tests check its size to see whether a packet
  // got through.
  std::vector<std::vector<uint8_t>> written;
  ReadFunc read;
  EventFunc event;
  bool closed = false;
};

std::shared_ptr<const filter::Filter> SSHOnly(bool shields = false) {
  std::vector<util::netip::Prefix> local = {util::netip::Prefix::Parse("100.64.0.2/32").value(),
                                            util::netip::Prefix::Parse("fd7a:115c:a1e0::2/128").value()};
  if (shields) return filter::Filter::NewShieldsUpFilter(local, {}, nullptr, {});
  auto [ms, err] = filter::MatchesFromFilterRules(
      {filter::testrules::Rule({"100.64.0.0/10", "fd7a:115c:a1e0::/48"}, {filter::testrules::Dst("*", 22, 22)})});
  return filter::Filter::New(ms, nullptr, local, {}, nullptr, {});
}

// Reads a named counter's current value; because counters outlive each wrapper, callers compare
// against a value read earlier.
int64_t Count(std::string_view name) { return Metric(name).Value(); }

class WrapperTest : public ::testing::Test {
 protected:
  // Every fixture test begins with a wrapper that has no event bus;
  // DiscoKeyAdvertisementsArePublished replaces it with one that does.
  void SetUp() override { Make(nullptr); }

  // The wrapper owns the device, and dev is only a borrowed pointer to it. Start is called last,
  // after the output callback and filter are in place, so traffic flows from then on.
  void Make(std::shared_ptr<eventbus::Bus> bus) {
    auto d = std::make_unique<FakeDevice>();
    dev = d.get();
    w = Wrapper::Wrap(util::Logf([this](std::string_view l) { logs.emplace_back(l); }), std::move(d),
                      io.get_executor(), std::move(bus));
    w->SetSendToWireGuard([this](std::span<const uint8_t> p) { toWG.emplace_back(p.begin(), p.end()); });
    w->SetFilter(SSHOnly());
    w->Start();
  }

  // Declared before w, so members are destroyed in reverse order and the wrapper goes before the
  // io_context whose executor it holds.
  boost::asio::io_context io;
  FakeDevice* dev = nullptr;
  std::unique_ptr<Wrapper> w;
  std::vector<std::vector<uint8_t>> toWG;
  std::vector<std::string> logs;
};

// Checks that inbound traffic passes the pre-filter hook, then the filter, then the post-filter
// hook, and what a drop at each stage skips.
TEST_F(WrapperTest, InboundHooksInOrder) {
  std::vector<std::string> order;
  auto hook = [&](std::string name, Response r) {
    return [&order, name, r](packet::Parsed&) {
      order.push_back(name);
      return r;
    };
  };
  Policy policy;
  policy.InboundPreFilter = hook("pre", Response::Accept);
  policy.InboundPostFilter = hook("post", Response::Accept);
  w->SetPolicy(policy);
  // A SYN to port 22 passes the pre hook, the filter and the post hook, and reaches the device.
  w->Write(TCPPacket("100.64.0.1:40000", "100.64.0.2:22", packet::TCPSyn));
  EXPECT_EQ(order, (std::vector<std::string>{"pre", "post"}));
  EXPECT_EQ(dev->written.size(), 1u);

  // The stack glue takes the packet: it goes no further and counts as not passed on.
  const int64_t dropped = Count("lxtun_in_from_wg_drop");
  // With DropSilently the packet still passes the filter but is neither written nor reported, and
  // it adds one to the general inbound drop counter.
  policy.InboundPostFilter = hook("post", Response::DropSilently);
  w->SetPolicy(policy);
  w->Write(TCPPacket("100.64.0.1:40000", "100.64.0.2:22", packet::TCPAck));
  EXPECT_EQ(dev->written.size(), 1u);
  EXPECT_EQ(Count("lxtun_in_from_wg_drop"), dropped + 1);

  // A refused packet never reaches the post-filter hooks.
  order.clear();
  // Port 23 is refused by the filter, so the recorded order stops after "pre".
  w->Write(TCPPacket("100.64.0.1:40000", "100.64.0.2:23", packet::TCPSyn));
  EXPECT_EQ(order, (std::vector<std::string>{"pre"}));
  // Nor does one the pre-filter hook drops reach the filter.
  policy.InboundPreFilter = hook("pre", Response::Drop);
  w->SetPolicy(policy);
  const int64_t by_filter = Count("lxtun_in_from_wg_drop_filter");
  w->Write(TCPPacket("100.64.0.1:40000", "100.64.0.2:23", packet::TCPSyn));
  EXPECT_EQ(Count("lxtun_in_from_wg_drop_filter"), by_filter);
}

// An IPv4 TCP SYN refused by the filter is answered with an LXMP rejection sent back towards
// WireGuard, and SetConnRejectFunc is also told about it.
TEST_F(WrapperTest, RefusedSynsAreRejected) {
  std::vector<packet::LXMPRejectedReply> told;
  w->SetConnRejectFunc([&](const packet::LXMPRejectedReply& r) { told.push_back(r); });
  const int64_t by_filter = Count("lxtun_in_from_wg_drop_filter");
  w->Write(TCPPacket("100.64.0.1:40000", "100.64.0.2:23", packet::TCPSyn));
  EXPECT_TRUE(dev->written.empty());
  EXPECT_EQ(Count("lxtun_in_from_wg_drop_filter"), by_filter + 1);
  // Per-wrapper drop counts keyed by reason; the refused SYN counts as "acl".
  EXPECT_EQ(w->InboundDropped().Get("acl"), 1);
  ASSERT_EQ(toWG.size(), 1u);
  auto rej = packet::ParseLXMPRejected(Decoded(toWG[0]));
  ASSERT_TRUE(rej);
  EXPECT_EQ(rej->String(), "LXMP-reject-flow{TCP 100.64.0.1:40000 > 100.64.0.2:23}: acl");
  // The rejection is addressed to the original sender, 100.64.0.1.
  EXPECT_EQ(Decoded(toWG[0]).Dst.addr(), IP("100.64.0.1"));
  ASSERT_EQ(told.size(), 1u);

  // IPv6 SYNs and non-SYN segments get no rejection.
  w->Write(TCPPacket("[fd7a:115c:a1e0::1]:40000", "[fd7a:115c:a1e0::2]:23", packet::TCPSyn));
  w->Write(UDPPacket("100.64.0.1:40000", "100.64.0.2:23"));
  EXPECT_EQ(toWG.size(), 1u);
  // 1 + 2 = 3: the IPv6 SYN and the UDP datagram are also counted as acl drops, even though no
  // rejection is sent for them.
  EXPECT_EQ(w->InboundDropped().Get("acl"), 3);
  // The wrapper's drops are in the process-wide registry under the name of
  // the outbound twin with "inbound".
  EXPECT_NE(util::metrics::PrometheusText(util::metrics::Collect())
                .find("lanternixd_inbound_dropped_packets_total{reason=\"acl\"} 3\n"),
            std::string::npos);

  // A shields-up filter says so.
  w->SetFilter(SSHOnly(true));
  // Under shields up even port 22 is refused, and the second rejection carries the Shields reason
  // instead of ACL.
  w->Write(TCPPacket("100.64.0.1:40000", "100.64.0.2:22", packet::TCPSyn));
  ASSERT_EQ(toWG.size(), 2u);
  EXPECT_EQ(packet::ParseLXMPRejected(Decoded(toWG[1]))->Reason, packet::LXMPRejectReason::Shields);

  // Without a filter nothing comes in, and nothing is said.
  w->SetFilter(nullptr);
  // With no filter the ACK is dropped and no rejection is added, so toWG stays at 2.
  w->Write(TCPPacket("100.64.0.1:40000", "100.64.0.2:22", packet::TCPAck));
  EXPECT_TRUE(dev->written.empty());
  EXPECT_EQ(toWG.size(), 2u);
}

// The policy's peer API port for the destination address is let in even though the filter only
// allows port 22; the next port number up is still refused.
TEST_F(WrapperTest, PeerAPIPortPassesTheFilter) {
  Policy policy;
  policy.PeerAPIPort = [](const Addr& a) -> uint16_t { return a == IP("100.64.0.2") ? 41641 : 0; };
  w->SetPolicy(policy);
  w->Write(TCPPacket("100.64.0.1:40000", "100.64.0.2:41641", packet::TCPSyn));
  EXPECT_EQ(dev->written.size(), 1u);
  w->Write(TCPPacket("100.64.0.1:40000", "100.64.0.2:41642", packet::TCPSyn));
  EXPECT_EQ(dev->written.size(), 1u);
}

TEST_F(WrapperTest, LXMPFromPeers) {
  Policy policy;
  // The same port is returned for any address, and the pong below is expected to carry it.
  policy.PeerAPIPort = [](const Addr&) -> uint16_t { return 41641; };
  w->SetPolicy(policy);
  const std::array<uint8_t, 8> data = {1, 2, 3, 4, 5, 6, 7, 8};
  // A ping is answered and consumed.
  w->Write(*packet::MakeLXMPPacket(IP("100.64.0.1"), IP("100.64.0.2"), packet::LXMPPingPayload(data)));
  // The ping is consumed: nothing reaches the host, and a pong goes back to the pinger through
  // WireGuard.
  EXPECT_TRUE(dev->written.empty());
  ASSERT_EQ(toWG.size(), 1u);
  packet::Parsed q = Decoded(toWG[0]);
  EXPECT_EQ(q.Dst.addr(), IP("100.64.0.1"));
  auto pong = packet::ParseLXMPPong(q);
  ASSERT_TRUE(pong);
  // The pong echoes the ping's eight data bytes unchanged.
  EXPECT_EQ(pong->Data, data);
  EXPECT_EQ(pong->PeerAPIPort, 41641);

  // A pong is handed over and passes on.
  std::vector<packet::LXMPPong> pongs;
  policy.OnLXMPPong = [&](const packet::LXMPPong& p) { pongs.push_back(p); };
  w->SetPolicy(policy);
  auto back = toWG[0];
  packet::Parsed reply = Decoded(back);
  ASSERT_TRUE(packet::UpdateSrcAddr(reply, back, IP("100.64.0.1")));
  ASSERT_TRUE(packet::UpdateDstAddr(reply, back, IP("100.64.0.2")));
  w->Write(back);
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(pongs[0].PeerAPIPort, 41641);
  // The pong goes both to OnLXMPPong and to the host.
  EXPECT_EQ(dev->written.size(), 1u);

  // So do rejections.
  packet::LXMPRejectedReply r;
  r.IPProto = Proto::TCP;
  r.Src = AP("100.64.0.2:1000");
  r.Dst = AP("100.64.0.1:80");
  // Rejections from peers with either reason are passed on, so written grows from 1 to 3.
  for (auto reason : {packet::LXMPRejectReason::ACL, packet::LXMPRejectReason::AppConnectorTransitIPUnknown}) {
    r.Reason = reason;
    w->Write(*r.Generate());
  }
  EXPECT_EQ(dev->written.size(), 3u);
}

TEST_F(WrapperTest, DiscoKeyAdvertisementsArePublished) {
  auto bus = eventbus::Bus::NewWithOptions(io.get_executor());
  // The old wrapper is destroyed before Make builds a new one, and Make then points dev at the new
  // device.
  w.reset();
  Make(bus);
  auto sub = bus->Client("test");
  std::vector<DiscoKeyAdvertisement> got;
  auto s = sub->SubscribeFunc<DiscoKeyAdvertisement>([&](const DiscoKeyAdvertisement& a) { got.push_back(a); });
  const key::DiscoPublic k = key::NewDisco().Public();
  w->Write(*packet::MakeLXMPPacket(IP("100.64.0.1"), IP("100.64.0.2"), packet::LXMPDiscoKeyAdvertisementPayload(k)));
  EXPECT_TRUE(dev->written.empty());
  // The advertisement is published asynchronously, so the io_context has to run until it arrives
  // or one second passes.
  brimtest::RunUntil(io, [&] { return !got.empty(); }, 1s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Src, IP("100.64.0.1"));
  EXPECT_EQ(got[0].Key, k);
  // The wrapper is closed before the bus. Bus::Close is awaitable, so it runs in a spawned
  // coroutine and the loop is driven until it finishes.
  w->Close();
  bool closed = false;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    co_await bus->Close();
    closed = true;
  }, boost::asio::detached);
  brimtest::RunUntil(io, [&] { return closed; }, 5s);
  EXPECT_TRUE(closed);
}

// OnEchoReply returning true claims the reply. The first call claims it and it is kept from the
// host; the second returns false and the reply is delivered. The hook runs for both.
TEST_F(WrapperTest, ClaimedEchoRepliesAndSelfDisco) {
  int offered = 0;
  Policy policy;
  policy.OnEchoReply = [&](const packet::Parsed&) {
    offered++;
    return offered == 1;
  };
  w->SetPolicy(policy);
  w->Write(ICMPPacket("100.64.0.1", "100.64.0.2", 0));
  EXPECT_TRUE(dev->written.empty());
  w->Write(ICMPPacket("100.64.0.1", "100.64.0.2", 0));
  EXPECT_EQ(dev->written.size(), 1u);
  EXPECT_EQ(offered, 2);

  // Discovery packets sealed with this node's own key are never passed.
  const key::DiscoPublic own = key::NewDisco().Public();
  w->SetDiscoKey(own);
  // Builds a discovery-shaped payload: the given prefix bytes, the 32-byte public key, then 24 +
  // 16 zero bytes, 78 bytes in all.
  std::vector<uint8_t> disco = {'L', 'X', 0xf0, 0x9f, 0x92, 0xac};
  Append(disco, own.Raw().data(), 32);
  disco.resize(disco.size() + 24 + 16);
  const int64_t in_self = Count("lxtun_in_from_wg_drop_self_disco");
  const int64_t out_self = Count("lxtun_out_to_wg_drop_self_disco");
  // The same self-sealed payload is sent in each direction, and each direction's self-disco
  // counter goes up by one. Neither copy reaches the host or WireGuard, and written keeps only the
  // earlier echo reply.
  w->Write(UDPPacket("100.64.0.1:41641", "100.64.0.2:41641", disco));
  dev->Send(UDPPacket("100.64.0.2:41641", "100.64.0.1:41641", disco));
  EXPECT_EQ(Count("lxtun_in_from_wg_drop_self_disco"), in_self + 1);
  EXPECT_EQ(Count("lxtun_out_to_wg_drop_self_disco"), out_self + 1);
  EXPECT_EQ(dev->written.size(), 1u);
  EXPECT_TRUE(toWG.empty());
  // Another node's key is ordinary traffic.
  disco[10] ^= 1;
  // Flipping a bit at index 10, which lies inside the key bytes (indexes 6 to 37), makes the key
  // another node's, so the packet goes out to WireGuard.
  dev->Send(UDPPacket("100.64.0.2:41641", "100.64.0.1:41641", disco));
  EXPECT_EQ(toWG.size(), 1u);
}

TEST_F(WrapperTest, HostSide) {
  // Pings to the service address are answered without reaching WireGuard.
  for (auto [src, dst] : {std::pair{"100.64.0.2", "100.100.100.100"}, std::pair{"fd7a:115c:a1e0::2", "fd7a:115c:a1e0::53"}}) {
    // ICMP type 8 is the IPv4 echo request and 128 the IPv6 one. Both are answered back to the
    // host, with the service address as the source.
    dev->Send(ICMPPacket(src, dst, IP(src).Is4() ? 8 : 128));
  }
  EXPECT_TRUE(toWG.empty());
  ASSERT_EQ(dev->written.size(), 2u);
  EXPECT_TRUE(Decoded(dev->written[0]).IsEchoResponse());
  EXPECT_EQ(Decoded(dev->written[1]).Src.addr(), IP("fd7a:115c:a1e0::53"));

  // LXMP from the host is refused and logged (rate-limited).
  const int64_t lxmp = Count("lxtun_out_to_wg_drop_lxmp");
  for (int i = 0; i < 3; i++) dev->Send(*packet::MakeLXMPPacket(IP("100.64.0.2"), IP("100.64.0.1"), packet::LXMPPingPayload({})));
  EXPECT_EQ(Count("lxtun_out_to_wg_drop_lxmp"), lxmp + 3);
  // Three drops produce only two log lines, because of the rate limit.
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "lxtun: [unexpected] received LXMP out packet over lxtun; dropping"), 2);

  // The outbound filter labels its drops.
  dev->Send(UDPPacket("100.64.0.2:5353", "224.0.0.251:5353"));
  EXPECT_EQ(w->OutboundDropped().Get("multicast"), 1);

  // Intercept hooks come before the filter, in order.
  std::vector<std::string> order;
  Policy policy;
  policy.OutboundPreFilter = [&](packet::Parsed&) {
    order.push_back("pre");
    return Response::Accept;
  };
  policy.OutboundPostFilter = [&](packet::Parsed&) {
    order.push_back("post");
    return Response::Accept;
  };
  w->SetPolicy(policy);
  // A UDP flow from the host lets its reply in.
  dev->Send(UDPPacket("100.64.0.2:5000", "100.64.0.1:53"));
  // Both outbound hooks run, in order, and the datagram reaches WireGuard.
  EXPECT_EQ(order, (std::vector<std::string>{"pre", "post"}));
  ASSERT_EQ(toWG.size(), 1u);
  // The SSH-only filter would refuse this reply from port 53, but the flow recorded on the way out
  // lets it in, making three host writes: two echo replies and this one.
  w->Write(UDPPacket("100.64.0.1:53", "100.64.0.2:5000"));
  EXPECT_EQ(dev->written.size(), 3u);
}

TEST_F(WrapperTest, Injection) {
  // Injected towards WireGuard: not judged, but the flow is remembered.
  EXPECT_FALSE(w->InjectOutboundPacketBuffer(UDPPacket("100.64.0.2:6000", "100.64.0.1:53")));
  EXPECT_FALSE(w->InjectOutboundPacketBuffer(TCPPacket("100.64.0.2:6000", "8.8.8.8:443", packet::TCPSyn)));
  EXPECT_EQ(toWG.size(), 2u);
  // The reply passes because injecting the outbound packet recorded its flow.
  w->Write(UDPPacket("100.64.0.1:53", "100.64.0.2:6000"));
  EXPECT_EQ(dev->written.size(), 1u);
  // An empty buffer is accepted without error but nothing is sent.
  EXPECT_FALSE(w->InjectOutboundPacketBuffer({}));
  EXPECT_EQ(toWG.size(), 2u);
  // One byte over MaxPacketSize is refused by both the outbound injection and the inbound copy.
  std::vector<uint8_t> big(MaxPacketSize + 1, 0x45);
  EXPECT_EQ(w->InjectOutboundPacketBuffer(big).Message(), "packet too big");
  EXPECT_EQ(w->InjectInboundCopy(big).Message(), "packet too big");

  // Injected towards the host.
  auto pkt = UDPPacket("100.64.0.1:1", "100.64.0.2:2");
  EXPECT_FALSE(w->InjectInboundCopy(pkt));
  EXPECT_FALSE(w->InjectInboundPacketBuffer(pkt));
  // InjectInboundDirect expects the packet to begin at the given offset inside the buffer. An
  // offset past the end, or below PacketStartOffset as 8 is here, is refused.
  std::vector<uint8_t> buf(PacketStartOffset + pkt.size());
  std::copy(pkt.begin(), pkt.end(), buf.begin() + PacketStartOffset);
  EXPECT_FALSE(w->InjectInboundDirect(buf, PacketStartOffset));
  EXPECT_EQ(w->InjectInboundDirect(buf, buf.size() + 1).Message(), "offset larger than buffer length");
  EXPECT_EQ(w->InjectInboundDirect(buf, 8).Message(), "offset smaller than WritePacketStartOffset");
  // 4 = the earlier remembered-flow reply plus the three successful inbound injections; the last
  // one matches pkt byte for byte.
  ASSERT_EQ(dev->written.size(), 4u);
  EXPECT_EQ(dev->written[3], pkt);

  std::vector<CapturePath> paths;
  w->InstallCaptureHook([&](CapturePath p, std::span<const uint8_t>, const packet::CaptureMeta&) { paths.push_back(p); });
  (void)w->InjectOutboundPacketBuffer(pkt);
  (void)w->InjectInboundPacketBuffer(pkt);
  w->Write(pkt);
  // Each entry path is reported to the capture hook with its own CapturePath, in the order the
  // packets were handled.
  EXPECT_EQ(paths, (std::vector<CapturePath>{CapturePath::SynthesizedToPeer, CapturePath::SynthesizedToLocal,
                                             CapturePath::FromPeer}));

  w->Close();
  // After Close, outbound injection reports ErrClosed, while inbound copy passes on the error from
  // the closed FakeDevice.
  EXPECT_TRUE(w->InjectOutboundPacketBuffer(pkt).Is(util::ErrClosed()));
  EXPECT_EQ(w->InjectInboundCopy(pkt).Message(), "device closed");
}

std::shared_ptr<const routemanager::OutboundTable> Routes(bool jailed, Addr masq4) {
  routemanager::OutboundTable::Builder b;
  auto route = std::make_shared<routemanager::PeerRoute>();
  route->Jailed = jailed;
  route->MasqAddr4 = masq4;
  b.Insert(util::netip::Prefix::Parse("100.64.0.1/32").value(), route);
  return std::make_shared<const routemanager::OutboundTable>(b.Build());
}

TEST_F(WrapperTest, JailedPeers) {
  std::shared_ptr<const filter::Filter> jailed =
      filter::Filter::New({}, nullptr, {util::netip::Prefix::Parse("100.64.0.2/32").value()}, {}, nullptr, {});
  w->SetJailedFilter(jailed);
  w->SetPeerRoutes(IP("100.64.0.2"), Addr(), Routes(true, Addr()));
  // The jailed peer may not open connections the normal filter allows...
  w->Write(TCPPacket("100.64.0.1:40000", "100.64.0.2:22", packet::TCPSyn));
  EXPECT_TRUE(dev->written.empty());
  // ...while other peers still may.
  w->Write(TCPPacket("100.64.0.3:40000", "100.64.0.2:22", packet::TCPSyn));
  EXPECT_EQ(dev->written.size(), 1u);
  // Flows this node starts to it are recorded in the jailed filter.
  EXPECT_FALSE(w->InjectOutboundPacketBuffer(UDPPacket("100.64.0.2:7000", "100.64.0.1:53")));
  EXPECT_EQ(w->GetJailedFilter(), jailed);
  // The outbound UDP flow was recorded in the jailed filter's flow cache, which is what lets the
  // reply below in despite the empty rules.
  EXPECT_EQ(jailed->FlowCacheLen(), 1u);
  w->Write(UDPPacket("100.64.0.1:53", "100.64.0.2:7000"));
  EXPECT_EQ(dev->written.size(), 2u);
}

TEST_F(WrapperTest, Masquerade) {
  const Addr masq = IP("100.99.9.9");
  auto routes = Routes(false, masq);
  w->SetPeerRoutes(IP("100.64.0.2"), Addr(), routes);
  // Setting the same routes again adds no second log line, so the count below stays at 1.
  w->SetPeerRoutes(IP("100.64.0.2"), Addr(), routes);  // unchanged: not logged again
  EXPECT_EQ(std::count(logs.begin(), logs.end(),
                       "lxtun: peer config: peerConfigTable{nativeAddr4: 100.64.0.2, nativeAddr6: invalid IP}"),
            1);

  // Traffic to the masqueraded peer gets its source rewritten to 100.99.9.9. Recomputing the
  // checksums changes nothing, which shows they were already updated.
  EXPECT_FALSE(w->InjectOutboundPacketBuffer(TCPPacket("100.64.0.2:40000", "100.64.0.1:22", packet::TCPSyn)));
  ASSERT_EQ(toWG.size(), 1u);
  auto out = toWG[0];
  EXPECT_EQ(Decoded(out).Src.addr(), masq);
  auto want = out;
  packet::RecomputeChecksums(want);
  EXPECT_EQ(out, want);
  // Other peers see the native address.
  (void)w->InjectOutboundPacketBuffer(TCPPacket("100.64.0.2:40000", "100.64.0.3:22", packet::TCPSyn));
  EXPECT_EQ(Decoded(toWG[1]).Src.addr(), IP("100.64.0.2"));
  // The stack's packets the same way: rewritten into the scratch buffer,
  // others passed on as they are, without a copy.
  std::vector<uint8_t> scratch;
  const auto to_masq = TCPPacket("100.64.0.2:40001", "100.64.0.1:22", packet::TCPAck);
  // A packet that is rewritten comes back as a span over the caller's scratch buffer.
  std::span<const uint8_t> sealed = w->OutboundFromStack(to_masq, scratch);
  EXPECT_EQ(sealed.data(), scratch.data());
  EXPECT_EQ(Decoded(std::vector<uint8_t>(sealed.begin(), sealed.end())).Src.addr(), masq);
  const auto to_other = TCPPacket("100.64.0.2:40001", "100.64.0.3:22", packet::TCPAck);
  // An unchanged packet comes back as a span over the input itself, and OutboundFromStack does not
  // send anything, so toWG stays at 2.
  EXPECT_EQ(w->OutboundFromStack(to_other, scratch).data(), to_other.data());
  EXPECT_EQ(toWG.size(), 2u);

  w->Write(TCPPacket("100.64.0.1:22", "100.99.9.9:40000", packet::TCPSynAck));
  ASSERT_EQ(dev->written.size(), 1u);
  EXPECT_EQ(Decoded(dev->written[0]).Dst.addr(), IP("100.64.0.2"));
  want = dev->written[0];
  packet::RecomputeChecksums(want);
  EXPECT_EQ(dev->written[0], want);

  // Invalid native addresses clear the peer table, and the cleared state is logged.
  w->SetPeerRoutes(Addr(), Addr(), routes);
  EXPECT_EQ(w->PeerConfigString(), "peerConfigTable(nil)");
  EXPECT_EQ(logs.back(), "lxtun: peer config: peerConfigTable(nil)");
}

// Before Start, outbound packets are held rather than sent. A log line about awaiting Start
// appears once the io_context runs, and Start then sends the held packets in order.
TEST(Wrapper, WaitsForStart) {
  boost::asio::io_context io;
  std::vector<std::string> logs;
  auto w = Wrapper::Wrap(util::Logf([&](std::string_view l) { logs.emplace_back(l); }), std::make_unique<FakeTUN>(),
                         io.get_executor(), nullptr);
  std::vector<std::vector<uint8_t>> sent;
  w->SetSendToWireGuard([&](std::span<const uint8_t> p) { sent.emplace_back(p.begin(), p.end()); });
  auto pkt = UDPPacket("100.64.0.2:1", "100.64.0.1:2");
  auto from_stack = UDPPacket("100.64.0.2:3", "100.64.0.1:4");
  EXPECT_FALSE(w->InjectOutboundPacketBuffer(pkt));
  std::vector<uint8_t> scratch;
  // Held before Start, so an empty span is returned and nothing reaches the callback.
  EXPECT_TRUE(w->OutboundFromStack(from_stack, scratch).empty());
  EXPECT_TRUE(sent.empty());
  brimtest::RunUntil(io, [&] { return !logs.empty(); }, 3s);
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs[0], "lxtun: awaiting Wrapper.Start call");
  w->Start();
  // Start sends both held packets before returning: the injected one first, then the one from the
  // stack.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], pkt);
  EXPECT_EQ(sent[1], from_stack);
  EXPECT_EQ(w->Name(), "FakeTUN");
  EXPECT_EQ(w->MTU(), 1500);
}

}  // namespace
}  // namespace lxtun
