/*
 * Tests the handshake end to end together with the cookie layer. It covers full exchanges with and
 * without a random preshared key, rejection of tampered, truncated, misaddressed or wrongly keyed
 * messages, and the rules for MAC1, MAC2 and cookie replies. Exchange bundles two fresh identities
 * with both handshake records and both message buffers. Each test builds its own Exchange, so no
 * state is shared between tests.
 */
#include "wireguard/noise.h"

#include <gtest/gtest.h>

#include "wireguard/cookie.h"

namespace wireguard {
namespace {

StaticIdentity NewIdentity() {
  StaticIdentity id;
  id.private_key = GeneratePrivateKey();
  id.public_key = PublicKeyOf(id.private_key);
  return id;
}

struct Exchange {
  StaticIdentity initiator = NewIdentity(), responder = NewIdentity();
  Key psk{};
  Handshake ih, rh;
  std::array<uint8_t, kInitiationSize> init{};
  std::array<uint8_t, kResponseSize> resp{};
  // A fixed wall time lets the decrypted timestamp be compared exactly.
  util::Time wall = util::Time::FromUnix(1'700'000'000);
};

TEST(Noise, BothSidesDeriveMirroredKeys) {
  for (bool with_psk : {false, true}) {
    Exchange x;
    if (with_psk) RandomBytes(x.psk);
    ASSERT_TRUE(CreateInitiation(x.initiator, x.responder.public_key, 11, x.wall, x.ih, x.init));
    auto consumed = ConsumeInitiation(x.responder, x.init);
    ASSERT_TRUE(consumed);
    EXPECT_EQ(consumed->peer_static, x.initiator.public_key);
    EXPECT_EQ(consumed->timestamp, Tai64n(x.wall));
    EXPECT_EQ(consumed->handshake.remote_index, 11u);
    // The responder copies the handshake out of the consumed initiation before responding, which
    // is the order CreateResponse requires.
    x.rh = consumed->handshake;
    auto rkeys = CreateResponse(x.initiator.public_key, x.psk, 22, x.rh, x.resp);
    ASSERT_TRUE(rkeys);
    auto ikeys = ConsumeResponse(x.initiator, x.psk, x.ih, x.resp);
    ASSERT_TRUE(ikeys);
    EXPECT_EQ(ikeys->send, rkeys->receive);
    EXPECT_EQ(ikeys->receive, rkeys->send);
    // The directions must differ, or each side would decrypt its own traffic.
    EXPECT_NE(ikeys->send, ikeys->receive);
    EXPECT_EQ(x.ih.remote_index, 22u);
  }
}

TEST(Noise, TamperedOrMisdirectedMessagesFail) {
  Exchange x;
  ASSERT_TRUE(CreateInitiation(x.initiator, x.responder.public_key, 1, x.wall, x.ih, x.init));
  // Every byte of the authenticated part matters (MACs are the cookie layer's).
  for (size_t i = 8; i < Mac1Offset(kInitiationSize); i += 7) {
    auto bad = x.init;
    bad[i] ^= 0x80;
    EXPECT_FALSE(ConsumeInitiation(x.responder, bad)) << "byte " << i;
  }
  EXPECT_FALSE(ConsumeInitiation(NewIdentity(), x.init)) << "sent to someone else";
  EXPECT_FALSE(ConsumeInitiation(x.responder, std::span(x.init).first(100))) << "truncated";

  auto consumed = ConsumeInitiation(x.responder, x.init);
  ASSERT_TRUE(consumed);
  x.rh = consumed->handshake;
  ASSERT_TRUE(CreateResponse(x.initiator.public_key, x.psk, 2, x.rh, x.resp));
  Key other_psk{};
  other_psk[0] = 1;
  // The copy lets the test show that a failed response left the hash as it was.
  Handshake before = x.ih;
  EXPECT_FALSE(ConsumeResponse(x.initiator, other_psk, x.ih, x.resp)) << "preshared key differs";
  EXPECT_EQ(x.ih.hash, before.hash) << "a failed response leaves the handshake usable";
  auto bad = x.resp;
  bad[kResponseEphemeralOffset] ^= 1;
  EXPECT_FALSE(ConsumeResponse(x.initiator, x.psk, x.ih, bad));
  bad = x.resp;
  bad[kResponseReceiverOffset] ^= 1;
  EXPECT_FALSE(ConsumeResponse(x.initiator, x.psk, x.ih, bad)) << "for another handshake";
  // After three failures the genuine response still completes, so the failures did not spoil the
  // handshake.
  EXPECT_TRUE(ConsumeResponse(x.initiator, x.psk, x.ih, x.resp));
}

TEST(Cookie, Mac1AndMac2AndCookieReply) {
  StaticIdentity responder = NewIdentity();
  CookieChecker checker(responder.public_key);
  CookieGenerator generator(responder.public_key);
  Mono now{std::chrono::seconds(1000)};
  // The two sources differ in a single byte.
  std::vector<uint8_t> source = {10, 0, 0, 1, 0x30, 0x39}, other_source = {10, 0, 0, 2, 0x30, 0x39};

  std::array<uint8_t, kInitiationSize> msg{};
  msg[0] = 1;
  // With no cookie held yet, MAC2 is left zero.
  generator.AddMacs(msg, now);
  EXPECT_TRUE(checker.CheckMac1(msg));
  EXPECT_FALSE(checker.CheckMac2(msg, source, now)) << "no cookie yet: MAC2 is zero";
  CookieChecker stranger(NewIdentity().public_key);
  EXPECT_FALSE(stranger.CheckMac1(msg)) << "MAC1 is bound to the receiver's key";

  auto reply = checker.MakeReply(msg, 77, source, now);
  EXPECT_EQ(LoadLE32(reply.data() + kCookieReplyReceiverOffset), 77u);
  auto tampered = reply;
  tampered[40] ^= 1;
  EXPECT_FALSE(generator.ConsumeReply(tampered, now));
  ASSERT_TRUE(generator.ConsumeReply(reply, now));
  // A second consume of the same reply fails.
  EXPECT_FALSE(generator.ConsumeReply(reply, now)) << "a reply is good for one message only";

  generator.AddMacs(msg, now + std::chrono::seconds(1));
  EXPECT_TRUE(checker.CheckMac1(msg));
  EXPECT_TRUE(checker.CheckMac2(msg, source, now + std::chrono::seconds(1)));
  // The same message checked against the other source fails.
  EXPECT_FALSE(checker.CheckMac2(msg, other_source, now)) << "the cookie is bound to the address";
  // Once the responder's secret rotates, the old cookie no longer counts.
  EXPECT_FALSE(checker.CheckMac2(msg, source, now + kCookieRefreshTime));
}

}  // namespace
}  // namespace wireguard
