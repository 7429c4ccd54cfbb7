/*
 * Covers the packet helpers and the relay write queue. The classifier table pins each boundary:
 * STUN needs 20 bytes and a binding method, discovery needs 38 bytes, and a Geneve header counts
 * only with a known protocol and zero reserved byte. The queue test overfills it, drains it in
 * order, then checks that a blocked Pop wakes for a new request, ends empty on cancellation, and
 * that a closed queue refuses offers.
 */
#include "wgengine/magicsock/packet.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "testing/co_assert.h"
#include "testing/loop.h"
#include "wgengine/magicsock/counters.h"
#include "wgengine/magicsock/zezequeue.h"

namespace magicsock {
namespace {

namespace asio = boost::asio;

// Zero-pads `head` to `total` bytes; a head longer than `total` is kept whole.
std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> head, size_t total) {
  std::vector<uint8_t> b(head);
  b.resize(std::max(total, b.size()));
  return b;
}

// A discovery-looking packet of `total` bytes (at least the magic).
std::vector<uint8_t> Disco(size_t total) {
  std::vector<uint8_t> b(kDiscoMagic.begin(), kDiscoMagic.end());
  b.resize(std::max(total, b.size()));
  return b;
}

TEST(PacketLooksLikeTest, Table) {
  // Geneve headers with identifier 7 in bytes 4-6 and the discovery or WireGuard protocol in bytes
  // 2-3.
  const std::vector<uint8_t> geneveDisco = {0, 0, 0x7A, 0x11, 0, 0, 7, 0};
  const std::vector<uint8_t> geneveWG = {0, 0, 0x7A, 0x12, 0, 0, 7, 0};
  auto withPrefix = [](std::vector<uint8_t> prefix, std::vector<uint8_t> rest) {
    prefix.insert(prefix.end(), rest.begin(), rest.end());
    return prefix;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    PacketKind kind;
    bool geneve;
  };
  // Cases come in pairs straddling a limit: 20 against 19 bytes and method 0x0101 against 0x0102
  // for STUN, 38 against 37 bytes for discovery, and Geneve-looking headers rejected for a missing
  // magic or a set reserved byte, which fall through to WireGuard.
  const Case cases[] = {
      {"stun binding response", Bytes({0x01, 0x01, 0, 0, 0x21, 0x12, 0xA4, 0x42}, 20), PacketKind::STUN, false},
      {"stun too short", Bytes({0x01, 0x01, 0, 0, 0x21, 0x12, 0xA4, 0x42}, 19), PacketKind::WireGuard, false},
      {"stun not binding", Bytes({0x01, 0x02, 0, 0, 0x21, 0x12, 0xA4, 0x42}, 20), PacketKind::WireGuard, false},
      {"disco", Disco(38), PacketKind::Disco, false},
      {"disco too short", Disco(37), PacketKind::WireGuard, false},
      {"geneve disco", withPrefix(geneveDisco, Disco(38)), PacketKind::Disco, true},
      {"geneve disco protocol without magic", Bytes({0, 0, 0x7A, 0x11, 0, 0, 7, 0}, 60), PacketKind::WireGuard, false},
      {"geneve wireguard", withPrefix(geneveWG, Bytes({4}, 32)), PacketKind::WireGuard, true},
      {"geneve reserved byte set", Bytes({0, 0, 0x7A, 0x12, 0, 0, 7, 1}, 40), PacketKind::WireGuard, false},
      {"wireguard transport", Bytes({4, 0, 0, 0}, 64), PacketKind::WireGuard, false},
      {"wireguard initiation", Bytes({1, 0, 0, 0}, 148), PacketKind::WireGuard, false},
      {"empty", {}, PacketKind::WireGuard, false},
  };
  for (const auto& c : cases) {
    auto got = PacketLooksLike(c.packet);
    EXPECT_EQ(got.kind, c.kind) << c.name;
    EXPECT_EQ(got.geneve, c.geneve) << c.name;
  }
  EXPECT_TRUE(IsWireGuardHandshakeInitiation(Bytes({1, 0, 0, 0}, 148)));
  EXPECT_FALSE(IsWireGuardHandshakeInitiation(Bytes({1, 0, 0, 0}, 149)));
  EXPECT_FALSE(IsWireGuardHandshakeInitiation(Bytes({2, 0, 0, 0}, 148)));
}

TEST(GeneveHeaderTest, EncodeDecodeAndErrors) {
  GeneveHeader h;
  h.Protocol = kGeneveProtocolWireGuard;
  h.VNI = MakeVNI(0xABCDEF);
  h.Control = true;
  std::array<uint8_t, kGeneveHeaderLen> b{};
  // An empty error converts to false, so this asserts success.
  ASSERT_FALSE(h.Encode(b));
  EXPECT_EQ(b, (std::array<uint8_t, 8>{0, 0x80, 0x7A, 0x12, 0xAB, 0xCD, 0xEF, 0}));
  auto d = GeneveHeader::Decode(b);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->VNI, h.VNI);
  EXPECT_TRUE(d->Control);
  EXPECT_EQ(d->Protocol, kGeneveProtocolWireGuard);

  GeneveHeader unset;
  // A default header has VNI 0, which lacks the set bit.
  EXPECT_EQ(unset.Encode(b).Message(), "VNI is unset");
  GeneveHeader v4 = h;
  v4.Version = 4;
  EXPECT_EQ(v4.Encode(b).Message(), "version must be <= 3");
  // Seven bytes are one short of the header.
  EXPECT_FALSE(GeneveHeader::Decode(std::span(b).first(7)).ok());
}

TEST(EpAddrTest, Strings) {
  const auto ap = netip::AddrPort::Parse("192.0.2.1:41641").value();
  EXPECT_EQ((epAddr{ap, 0}).String(), "192.0.2.1:41641");
  EXPECT_EQ((epAddr{ap, MakeVNI(7)}).String(), "192.0.2.1:41641:vni:7");
  EXPECT_EQ((epAddr{ZezeMagicAddr(900), 0}).String(), "zeze-900");
  EXPECT_TRUE((epAddr{ZezeMagicAddr(900), 0}).IsZeze());
  // The test expects the VNI alone to change the hash.
  EXPECT_NE(epAddrHash()(epAddr{ap, 0}), epAddrHash()(epAddr{ap, MakeVNI(7)}));
}

// A one-byte request whose payload is its tag, so the order can be checked after popping.
zezeWriteRequest Req(uint8_t tag) {
  zezeWriteRequest r;
  r.addr = epAddr{ZezeMagicAddr(1), 0};
  r.b = {tag};
  return r;
}

TEST(ZezeWriteQueueTest, FullQueueDropsOldestAndClosedRefuses) {
  brimtest::RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    zezeWriteQueue q(io.get_executor());
    const auto& m = Metrics::Get();
    const auto dropped = m.SendZezeDropped.Value(), queued = m.SendZezeQueued.Value();
    // 33 offers into a queue that holds 32: each returns no error, even the one that pushes the
    // oldest out, so 33 are counted queued and 1 dropped.
    for (int i = 0; i < 33; i++) {
      EXPECT_FALSE(OfferZezeWrite(q, Req(static_cast<uint8_t>(i))));
    }
    EXPECT_EQ(q.size(), zezeWriteQueue::kCapacity);
    EXPECT_EQ(m.SendZezeDropped.Value() - dropped, 1);
    EXPECT_EQ(m.SendZezeQueued.Value() - queued, 33);

    // The writer finds packets 1..32 in order: packet 0 was dropped.
    auto ctx = util::Context::Background(io.get_executor()).WithCancel();
    for (int i = 1; i <= 32; i++) {
      auto r = co_await q.Pop(ctx);
      CO_ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->b.front(), i);
      q.Recycle(std::move(r->b));
    }

    // A waiting writer wakes for a new packet and ends with its context.
    std::optional<std::optional<zezeWriteRequest>> got;
    auto waiter = [&]() -> asio::awaitable<void> { got = co_await q.Pop(ctx); };
    asio::co_spawn(io, waiter, asio::detached);
    // Short sleeps let the detached waiter reach its wait on the single loop before the next step.
    co_await brimtest::Sleep(std::chrono::milliseconds(5));
    EXPECT_FALSE(got.has_value());
    EXPECT_FALSE(OfferZezeWrite(q, Req(99)));
    co_await brimtest::Sleep(std::chrono::milliseconds(5));
    CO_ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->b.front(), 99);
    got.reset();
    asio::co_spawn(io, waiter, asio::detached);
    co_await brimtest::Sleep(std::chrono::milliseconds(5));
    ctx.Cancel();
    co_await brimtest::Sleep(std::chrono::milliseconds(5));
    // Cancelling the context ends the wait with an empty result instead of a request.
    EXPECT_TRUE(got && !*got);

    q.Close();
    EXPECT_EQ(OfferZezeWrite(q, Req(1)).Message(), "Conn closed");
  });
}

}  // namespace
}  // namespace magicsock
