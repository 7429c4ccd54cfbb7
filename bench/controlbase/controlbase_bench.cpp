// The control channel's costs: one full handshake (both sides, no I/O), and
// bytes per second through a channel (seal a full frame on one side, parse
// and open it on the other) beside bare ChaCha20-Poly1305 on the same
// 4077-byte payloads.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "control/controlbase/handshake.h"

namespace {

using namespace controlbase;

// Keys are made once, outside the timed loop, so each iteration costs only the handshake itself:
// the client's initiation, the server's answer to it and the client's processing of that answer,
// with no I/O in between.
void BM_Handshake(benchmark::State& state) {
  const key::MachinePrivate machine = key::NewMachine(), server = key::NewMachine();
  const key::MachinePublic server_pub = server.Public();
  for (auto _ : state) {
    // The third argument is passed through as given; none of the results in this loop are checked
    // before they are dereferenced.
    auto hs = ClientDeferred(machine, server_pub, 148);
    auto answer = RespondToInitiation(hs->initiation, server);
    (void)hs->continuation.ReadHeader(std::span(answer->response).first<kHeaderLen>());
    // The response is split in two: ReadHeader saw its first kHeaderLen bytes, and Finish gets
    // only the rest. Keeping the handshake hash alive stops the whole chain from being optimized
    // away.
    auto channel = hs->continuation.Finish(std::span(answer->response).subspan(kHeaderLen));
    benchmark::DoNotOptimize(channel->handshake_hash);
  }
}
BENCHMARK(BM_Handshake);

// Both directions share one key, so any frame tx seals can be opened by rx.
void BM_ChannelFrames(benchmark::State& state) {
  Key32 key{};
  key[0] = 1;
  TxState tx(key);
  RxState rx(key);
  std::vector<uint8_t> payload(kMaxPlaintextSize, 0x5a);
  MessageBuffer frame;
  for (auto _ : state) {
    // SealFrame writes the header and the sealed body into `frame` and returns their total length.
    auto len = tx.SealFrame(payload, frame);
    auto space = rx.ReadSpace();  // the 3-byte header area, then the buffer
    // The first ReadSpace is exactly the header area, so copying space.size() bytes moves only the
    // header. After Commit, the next ReadSpace points into the body buffer, which takes the
    // remaining len - kHeaderLen bytes.
    std::memcpy(space.data(), frame.data(), space.size());
    rx.Commit(space.size());
    std::memcpy(rx.ReadSpace().data(), frame.data() + kHeaderLen, *len - kHeaderLen);
    rx.Commit(*len - kHeaderLen);
    auto got = rx.DecryptOne();
    benchmark::DoNotOptimize(got);
    rx.Consume(rx.Pending().size());
    (void)rx.DecryptOne();  // gives the drained buffer back to the pool
  }
  // Only plaintext bytes are counted, not header or tag bytes, so the figure matches
  // BM_RawChaChaPoly's.
  state.SetBytesProcessed(state.iterations() * payload.size());
}
BENCHMARK(BM_ChannelFrames);

// The same seal and open through OpenSSL EVP, with no framing or buffer handling. Cipher and key
// are set once; each iteration resets only the nonce, by passing nullptr for the cipher and the
// key.
void BM_RawChaChaPoly(benchmark::State& state) {
  uint8_t key[32] = {1}, nonce[12] = {}, tag[16];
  std::vector<uint8_t> payload(kMaxPlaintextSize, 0x5a), sealed(kMaxPlaintextSize), opened(kMaxPlaintextSize);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(enc, EVP_chacha20_poly1305(), nullptr, key, nullptr, 1);
  EVP_CipherInit_ex(dec, EVP_chacha20_poly1305(), nullptr, key, nullptr, 0);
  uint64_t counter = 0;
  for (auto _ : state) {
    // The first 4 nonce bytes stay zero and the last 8 hold the counter in host byte order, so no
    // nonce repeats within a run.
    std::memcpy(nonce + 4, &counter, 8);
    ++counter;
    int len = 0;
    EVP_CipherInit_ex(enc, nullptr, nullptr, nullptr, nonce, 1);
    EVP_CipherUpdate(enc, sealed.data(), &len, payload.data(), static_cast<int>(payload.size()));
    // For this AEAD, Final completes the Poly1305 tag; only after it can GET_TAG copy the 16-byte
    // tag out.
    EVP_CipherFinal_ex(enc, sealed.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    EVP_CipherInit_ex(dec, nullptr, nullptr, nullptr, nonce, 0);
    EVP_CipherUpdate(dec, opened.data(), &len, sealed.data(), static_cast<int>(sealed.size()));
    // The expected tag has to be set before Final on the decrypt side, because Final is the step
    // that verifies it; it returns 1 only on a match.
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, tag);
    if (EVP_CipherFinal_ex(dec, opened.data() + len, &len) != 1) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened.data());
  }
  state.SetBytesProcessed(state.iterations() * payload.size());
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
}
BENCHMARK(BM_RawChaChaPoly);

}  // namespace
