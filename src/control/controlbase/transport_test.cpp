/*
 * Tests the two channel directions against a reference seal and open. Frames built by hand are fed
 * to RxState in chunks of many sizes, and TxState's output is opened with the reference at the
 * nonce it should have used. Feed drives RxState in the order its header asks for: DecryptOne
 * until it returns false, then ReadSpace, copy, Commit, and round again. The cases cover
 * reassembly, when a buffer is held, malformed and oversized frames, nonce exhaustion and
 * TxState's sticky errors.
 */
#include "control/controlbase/transport.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/controlbase/reference_noise_test.h"

namespace controlbase {
namespace {

namespace ref = reference;

// A fixed key whose bytes count up from 0 to 31, so every test seals and opens with the same key
// without a handshake.
const Key32 kKey = [] {
  Key32 k;
  for (int i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}();

// The frame layout: one type byte, then the ciphertext length as two bytes written by PutUint16,
// then the ciphertext. An empty plaintext sealed gives a 16-byte tag, so its frame is 19 bytes.
std::vector<uint8_t> Frame(uint8_t type, std::span<const uint8_t> ciphertext) {
  std::vector<uint8_t> f(3 + ciphertext.size());
  f[0] = type;
  PutUint16(&f[1], static_cast<uint16_t>(ciphertext.size()));
  std::copy(ciphertext.begin(), ciphertext.end(), f.begin() + 3);
  return f;
}

// RxState expects nonces 0, 1, 2 and so on in order, so the nonce given here decides whether the
// frame opens at its place in the stream.
std::vector<uint8_t> Record(uint64_t nonce, std::string_view text) {
  return Frame(kMsgTypeRecord,
               ref::Seal(kKey, nonce, {}, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
}

// Feeds `bytes` in chunks of at most `chunk` and collects the plaintext
// until more bytes are needed or an error stops it.
struct Fed {
  std::string plaintext;
  util::Error err;
};
// The default chunk of 1 << 20 is larger than any ReadSpace, so by default each read fills as much
// as RxState offers. The loop returns on the first error, or when DecryptOne wants more bytes and
// none are left.
Fed Feed(RxState& rx, std::span<const uint8_t> bytes, size_t chunk = 1 << 20) {
  Fed out;
  for (;;) {
    auto got = rx.DecryptOne();
    if (!got.ok()) {
      out.err = got.error();
      return out;
    }
    // An empty plaintext still counts as a decrypted frame. All of Pending is consumed before the
    // next DecryptOne.
    if (*got) {
      out.plaintext.append(rx.Pending().begin(), rx.Pending().end());
      rx.Consume(rx.Pending().size());
      continue;
    }
    if (bytes.empty()) return out;
    auto space = rx.ReadSpace();
    // After DecryptOne returned false the header promises a non-empty ReadSpace. An empty one
    // would make this loop spin without progress.
    EXPECT_FALSE(space.empty());
    // Each round copies the smallest of the space, the input left and the chunk. With chunk 1, a
    // 3-byte header takes three rounds.
    const size_t n = std::min({space.size(), bytes.size(), chunk});
    std::copy_n(bytes.begin(), n, space.begin());
    rx.Commit(n);
    bytes = bytes.subspan(n);
  }
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Nonce, BigEndianCounterAndExhaustion) {
  EXPECT_EQ(Nonce(0x0102030405060708).Bytes(),
            (std::array<uint8_t, 12>{0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
  Nonce n(std::numeric_limits<uint64_t>::max() - 1);
  EXPECT_TRUE(n.Valid());
  n.Increment();
  EXPECT_FALSE(n.Valid());
  EXPECT_DEATH(n.Increment(), "exhausted nonce");
}

TEST(RxState, ReassemblesFramesHoweverTheBytesArrive) {
  // The empty record in the middle checks that a frame without plaintext still uses a nonce: three
  // frames leave the counter at 3 while the text is only "firstsecond".
  const auto stream = Cat({Record(0, "first"), Record(1, ""), Record(2, "second")});
  // Sizes 1, 2, 3 and 7 split headers and ciphertexts at different points; stream.size() delivers
  // everything in one read.
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, stream.size()}) {
    RxState rx(kKey);
    Fed got = Feed(rx, stream, chunk);
    EXPECT_FALSE(got.err) << chunk << ": " << got.err.Message();
    EXPECT_EQ(got.plaintext, "firstsecond") << chunk;
    EXPECT_EQ(rx.nonce().counter(), 3u);
  }
}

TEST(RxState, HoldsABufferOnlyForAPartialFrame) {
  RxState rx(kKey);
  EXPECT_EQ(rx.ReadSpace().size(), 3u);  // the header scratch area
  const auto frame = Record(0, "x");
  // After only two of the frame's bytes a buffer is already held. Once the rest arrives and the
  // frame decrypts, it is released.
  Feed(rx, std::span(frame).first(2));
  EXPECT_TRUE(rx.holds_buffer());
  Fed got = Feed(rx, std::span(frame).subspan(2));
  EXPECT_EQ(got.plaintext, "x");
  EXPECT_FALSE(rx.holds_buffer());
}

TEST(RxState, MalformedFrames) {
  auto tampered = Record(0, "payload");
  tampered.back() ^= 1;
  auto partial = Record(0, "abc");
  partial.pop_back();
  std::vector<uint8_t> too_big = {kMsgTypeRecord, 0x0f, 0xfe};  // 3 + 4094 = 4097 bytes
  // Only an authentication failure closes the channel, after which DecryptOne reports ErrClosed.
  // "too big" and "wrong type" report errors but leave it open. "largest" has a valid header for a
  // 4096-byte frame and just waits for the body. Five ciphertext bytes cannot hold a 16-byte tag.
  // "wrong nonce" is sealed at 1 while the receiver expects 0.
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string error;  // empty: no error, more bytes wanted
    bool dead;          // the channel is closed for reading afterwards
  } cases[] = {
      {"short header", {kMsgTypeRecord, 0}, "", false},
      {"partial frame", partial, "", false},
      {"too big", too_big, "requested read of 4097 bytes exceeds max allowed Noise frame size", false},
      {"largest", {kMsgTypeRecord, 0x0f, 0xfd}, "", false},
      {"wrong type", Frame(kMsgTypeResponse, ref::Seal(kKey, 0, {}, {})), "received message with unexpected type 2, want 4",
       false},
      {"bad tag", tampered, "chacha20poly1305: message authentication failed", true},
      {"shorter than a tag", Frame(kMsgTypeRecord, std::vector<uint8_t>(5)), "chacha20poly1305: message authentication failed",
       true},
      {"wrong nonce", Record(1, "replayed"), "chacha20poly1305: message authentication failed", true},
  };
  for (const auto& c : cases) {
    RxState rx(kKey);
    Fed got = Feed(rx, c.bytes);
    EXPECT_EQ(got.err ? got.err.Message() : "", c.error) << c.name;
    EXPECT_EQ(rx.closed(), c.dead) << c.name;
    if (c.dead) {
      EXPECT_TRUE(rx.DecryptOne().error().Is(util::ErrClosed())) << c.name;
    }
  }
  RxState rx(kKey);
  auto err = Feed(rx, too_big).err;
  // The oversize error carries a ReadTooBig detail whose size is the whole frame, header included.
  ASSERT_NE(err.As<ReadTooBig>(), nullptr);
  EXPECT_EQ(err.As<ReadTooBig>()->requested, 4097u);
}

TEST(RxState, ExhaustedNonce) {
  // The Nonce test shows the maximum counter is not Valid, so the first frame fails with
  // ErrCipherExhausted.
  RxState rx(kKey, Nonce(std::numeric_limits<uint64_t>::max()));
  EXPECT_TRUE(Feed(rx, Record(0, "x")).err.Is(ErrCipherExhausted()));
}

TEST(TxState, FramesAndTheirLimits) {
  TxState tx(kKey);
  MessageBuffer frame;
  const std::vector<uint8_t> big(5000, 'a');
  // 5000 bytes exceed one frame, so SealFrame takes only kMaxPlaintextSize. The ciphertext length
  // is 4093, that is the plaintext plus the 16-byte tag, and the frame fills all of
  // kMaxMessageSize.
  auto len = tx.SealFrame(big, frame);
  ASSERT_TRUE(len.ok());
  EXPECT_EQ(*len, kMaxMessageSize);
  EXPECT_EQ(GetUint16(&frame[1]), 4093);
  auto opened = ref::Open(kKey, 0, {}, std::span(frame).subspan(3, 4093));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->size(), kMaxPlaintextSize);

  // The second frame uses nonce 1. An empty plaintext still makes a frame of 3 header bytes and a
  // 16-byte tag.
  len = tx.SealFrame({}, frame);
  ASSERT_TRUE(len.ok());
  EXPECT_EQ(*len, 19u);
  EXPECT_TRUE(ref::Open(kKey, 1, {}, std::span(frame).subspan(3, 16)).has_value());
}

TEST(TxState, ExhaustionAndStickyErrors) {
  // max - 1 is the last Valid nonce, so one seal succeeds. The next one reports exhaustion, which
  // then stays as Check's error.
  TxState tx(kKey, Nonce(std::numeric_limits<uint64_t>::max() - 1));
  MessageBuffer frame;
  const std::vector<uint8_t> msg = {1, 2, 3};
  ASSERT_TRUE(tx.SealFrame(msg, frame).ok());  // the last usable nonce
  EXPECT_TRUE(tx.SealFrame(msg, frame).error().Is(ErrCipherExhausted()));
  EXPECT_TRUE(tx.Check().Is(ErrCipherExhausted()));

  TxState broken(kKey);
  // The partial-write error wraps the stream's message, and the later Fail leaves it in place
  // because the first error sticks. SealFrame reports that same error.
  broken.FailPartialWrite(util::Error::New("broken pipe"));
  broken.Fail(util::Error::New("later"));
  EXPECT_EQ(broken.Check().Message(), "cipher state desynchronized due to partial write (broken pipe)");
  EXPECT_EQ(broken.SealFrame(msg, frame).error(), broken.Check());

  TxState closed(kKey);
  closed.Close();
  EXPECT_TRUE(closed.SealFrame(msg, frame).error().Is(util::ErrClosed()));
}

}  // namespace
}  // namespace controlbase
