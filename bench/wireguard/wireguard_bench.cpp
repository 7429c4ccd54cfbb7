// Transport sealing and opening of 1420-byte packets through the whole
// device, beside the bare ChaCha20-Poly1305 of the same library, and full
// handshakes per second between two devices.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <deque>
#include <vector>

#include "wireguard/device.h"

namespace {

using namespace wireguard;

// Times the device's packet path against the bare cipher under it. Two devices are wired together
// through in-memory binds that queue each sent datagram, and Pump hands the queues across until
// both are empty. The raw benchmarks seal and open the same 1420 bytes with OpenSSL's
// ChaCha20-Poly1305 as a floor. The device benchmarks start from a Pair whose constructor has
// already sent one packet and pumped what it set off, then time SendPacket alone, Receive alone on
// pre-sealed datagrams, or whole handshakes on a shared manual clock.
constexpr size_t kPacketSize = 1420;

// Builds an IPv4 packet of kPacketSize bytes from 10.0.0.src_last to 10.0.0.dst_last: 0x45 is
// version 4 with a 20-byte header, bytes 2-3 hold the total length big-endian (1420 gives 0x05,
// 0x8C), and the addresses sit at offsets 12 and 16.
std::vector<uint8_t> Packet(uint8_t src_last, uint8_t dst_last) {
  std::vector<uint8_t> p(kPacketSize, 0x5a);
  p[0] = 0x45;
  p[2] = kPacketSize >> 8;
  p[3] = kPacketSize & 0xff;
  const uint8_t src[] = {10, 0, 0, src_last}, dst[] = {10, 0, 0, dst_last};
  std::copy(src, src + 4, p.begin() + 12);
  std::copy(dst, dst + 4, p.begin() + 16);
  return p;
}

// An endpoint that is only a node number; Pump labels datagrams from a with 0 and from b with 1,
// matching the endpoints Wire gives each peer.
struct Address : Endpoint {
  explicit Address(int node) : node(node) {}
  std::string DstToString() const override { return std::to_string(node); }
  std::vector<uint8_t> DstToBytes() const override { return {uint8_t(node)}; }
  int node;
};

// Keeps what is sent when asked to, else drops it like a fast socket would.
struct SinkBind : Bind {
  // Copies each buffer from offset on, so kept holds each datagram as it would leave on a socket.
  util::Error Send(std::span<const std::span<uint8_t>> buffers, const EndpointPtr&, size_t offset) override {
    if (keep)
      for (auto b : buffers) kept.emplace_back(b.begin() + offset, b.end());
    return {};
  }
  util::Result<EndpointPtr> ParseEndpoint(std::string_view) override { return util::Error::New("unused"); }
  bool keep = true;
  std::deque<std::vector<uint8_t>> kept;
};

// Two devices with a session between them, sharing a manual clock.
struct Pair {
  Pair() {
    DeviceOptions o;
    o.Clock = clock;
    a = std::make_unique<Device>(a_bind, o);
    b = std::make_unique<Device>(b_bind, o);
    Key ak = GeneratePrivateKey(), bk = GeneratePrivateKey();
    a->SetPrivateKey(ak);
    b->SetPrivateKey(bk);
    Wire(*a, PublicKeyOf(bk), 2, 1);
    Wire(*b, PublicKeyOf(ak), 1, 0);
    (void)a->Up();
    (void)b->Up();
    a->SendPacket(Packet(1, 2));
    Pump();
  }
  static void Wire(Device& d, Key peer, uint8_t peer_addr, int peer_node) {
    d.SetPeerLookupFunc([=](const Key&) -> std::optional<PeerConfig> {
      return PeerConfig{{Prefix{IPAddr::V4(std::array<uint8_t, 4>{10, 0, 0, peer_addr}), 32}}, {},
                        std::make_shared<Address>(peer_node)};
    });
    d.SetPeerByDestinationFunc([=](auto&, auto&, auto) { return std::optional<Key>(peer); });
  }
  void Pump() {
    // Repeats until both queues are empty, since a datagram received on one side can make that
    // side send again into its own bind.
    while (!a_bind.kept.empty() || !b_bind.kept.empty()) {
      for (auto [bind, to, from] : {std::tuple{&a_bind, b.get(), 0}, std::tuple{&b_bind, a.get(), 1}}) {
        while (!bind->kept.empty()) {
          auto d = std::move(bind->kept.front());
          bind->kept.pop_front();
          // A non-empty result from Receive counts as a delivered packet; the benchmarks check
          // delivered against their iterations.
          if (!to->Receive(d, std::make_shared<Address>(from)).empty()) delivered++;
        }
      }
    }
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  SinkBind a_bind, b_bind;
  std::unique_ptr<Device> a, b;
  uint64_t delivered = 0;
};

void BM_RawChaChaPolySeal(benchmark::State& state) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint8_t key[32] = {1}, nonce[12] = {};
  EVP_EncryptInit_ex2(ctx, EVP_chacha20_poly1305(), key, nullptr, nullptr);
  std::vector<uint8_t> buf(kPacketSize + 16, 0x5a);
  uint64_t counter = 0;
  int len;
  for (auto _ : state) {
    // Bytes 4-11 of the nonce carry the counter, so each iteration seals under a nonce not used
    // before.
    std::memcpy(nonce + 4, &counter, 8);
    counter++;
    EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr);
    EVP_EncryptUpdate(ctx, buf.data(), &len, buf.data(), kPacketSize);
    EVP_EncryptFinal_ex(ctx, buf.data() + kPacketSize, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, buf.data() + kPacketSize);
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * kPacketSize);
}
BENCHMARK(BM_RawChaChaPolySeal);

void BM_RawChaChaPolyOpen(benchmark::State& state) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint8_t key[32] = {1}, nonce[12] = {};
  std::vector<uint8_t> sealed(kPacketSize + 16, 0x5a), buf(kPacketSize + 16);
  int len;
  // Seals one packet once, so every iteration opens the same datagram under the same nonce.
  EVP_EncryptInit_ex2(ctx, EVP_chacha20_poly1305(), key, nonce, nullptr);
  EVP_EncryptUpdate(ctx, sealed.data(), &len, sealed.data(), kPacketSize);
  EVP_EncryptFinal_ex(ctx, sealed.data() + kPacketSize, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + kPacketSize);
  EVP_DecryptInit_ex2(ctx, EVP_chacha20_poly1305(), key, nullptr, nullptr);
  bool ok = true;
  for (auto _ : state) {
    std::memcpy(buf.data(), sealed.data(), sealed.size());
    EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr);
    // The tag must be set before the final call, which checks it.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, buf.data() + kPacketSize);
    EVP_DecryptUpdate(ctx, buf.data(), &len, buf.data(), kPacketSize);
    ok &= EVP_DecryptFinal_ex(ctx, buf.data() + kPacketSize, &len) == 1;
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) state.SkipWithError("raw open failed");
  state.SetBytesProcessed(state.iterations() * kPacketSize);
}
BENCHMARK(BM_RawChaChaPolyOpen);

// Outbound through the device: header parse, peer choice, padding, seal, send.
void BM_DeviceSeal(benchmark::State& state) {
  Pair pair;
  // Sent datagrams are dropped instead of queued, so memory does not grow with the iteration
  // count.
  pair.a_bind.keep = false;
  auto packet = Packet(1, 2);
  for (auto _ : state) pair.a->SendPacket(packet);
  state.SetBytesProcessed(state.iterations() * kPacketSize);
}
BENCHMARK(BM_DeviceSeal);

// Inbound through the device: index lookup, open, replay window, source
// check, delivery. Packets are sealed in untimed batches, since each counter
// is good once. The copy restores each sealed datagram before it is opened in
// place, as a socket read would; the raw benchmark copies the same way.
void BM_DeviceOpen(benchmark::State& state) {
  Pair pair;
  auto packet = Packet(1, 2);
  std::vector<std::vector<uint8_t>> batch;
  std::vector<uint8_t> buf;
  auto source = std::make_shared<Address>(0);
  size_t next = 0;
  uint64_t before = pair.delivered;
  for (auto _ : state) {
    // When the batch runs out, 4096 fresh packets are sealed outside the timed region; each
    // counter is accepted once, so no datagram can be opened twice.
    if (next == batch.size()) {
      state.PauseTiming();
      for (int i = 0; i < 4096; ++i) pair.a->SendPacket(packet);
      batch.assign(std::make_move_iterator(pair.a_bind.kept.begin()), std::make_move_iterator(pair.a_bind.kept.end()));
      pair.a_bind.kept.clear();
      next = 0;
      state.ResumeTiming();
    }
    // Copies the sealed datagram into buf, since Receive opens it in place.
    buf = batch[next++];
    if (!pair.b->Receive(buf, source).empty()) pair.delivered++;
  }
  if (pair.delivered - before != uint64_t(state.iterations())) state.SkipWithError("packets were not delivered");
  state.SetBytesProcessed(state.iterations() * kPacketSize);
}
BENCHMARK(BM_DeviceOpen);

// A complete handshake (initiation, response, confirming keepalive) between
// two devices, started by a handshake mark.
void BM_Handshake(benchmark::State& state) {
  Pair pair;
  auto packet = Packet(1, 2);
  uint64_t before = pair.a->metrics().handshake_initiator_completed;
  for (auto _ : state) {
    // Moves the shared clock by kRekeyTimeout before each mark, so by the devices' clock each
    // round starts that much after the last.
    pair.clock->Advance(kRekeyTimeout);
    pair.a->MarkPeerForHandshake(pair.b->PublicKey());
    // The packet after the mark makes a start the handshake; Pump then carries initiation,
    // response and keepalive to the end.
    pair.a->SendPacket(packet);
    pair.Pump();
  }
  if (pair.a->metrics().handshake_initiator_completed - before != uint64_t(state.iterations()))
    state.SkipWithError("handshakes did not complete");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Handshake);

}  // namespace

BENCHMARK_MAIN();
