#include "cmd/brimfolio-control/mapframe.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include <zstd.h>

#include "util/format.h"

namespace controlserver {

namespace {
constexpr size_t kMaxDecompressed = size_t(1) << 30;
// zstd's fast end: maps are large and sent to every node that connects, and
// the levels above cost far more time for a few percent of size.
constexpr int kCompressionLevel = 1;
}

namespace {

// One compression context per thread, kept: a fresh one for every large map
// costs more in page faults than the compression itself.
ZSTD_CCtx* Compressor() {
  thread_local std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  return cctx.get();
}

void PutLength(std::string& out, size_t at, size_t len) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((len >> (8 * i)) & 0xFF);
}

}  // namespace

std::string FrameMapMessage(std::string_view json, bool compress) {
  return FrameMapMessage(std::span<const std::string_view>(&json, 1), compress);
}

std::string FrameMapMessage(std::span<const std::string_view> parts, bool compress) {
  size_t total = 0;
  for (std::string_view p : parts) total += p.size();
  std::string out(4, '\0');
  if (!compress) {
    out.reserve(4 + total);
    for (std::string_view p : parts) out += p;
    PutLength(out, 0, total);
    return out;
  }
  ZSTD_CCtx* cctx = Compressor();
  ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, kCompressionLevel);
  // The size in the frame's header lets the reader size its buffer once.
  ZSTD_CCtx_setPledgedSrcSize(cctx, total);
  // Compressed into a buffer kept for the next message, then copied out at
  // its size: queued messages hold no slack.
  thread_local std::string scratch;
  if (scratch.size() < ZSTD_CStreamOutSize()) scratch.resize(ZSTD_CStreamOutSize());
  size_t filled = 0;
  auto feed = [&](std::string_view data, ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    for (;;) {
      if (scratch.size() - filled < ZSTD_CStreamOutSize()) scratch.resize(scratch.size() * 2);
      ZSTD_outBuffer ob{scratch.data(), scratch.size(), filled};
      const size_t left = ZSTD_compressStream2(cctx, &ob, &in, mode);
      filled = ob.pos;
      if (ZSTD_isError(left)) return false;
      if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) return true;
    }
  };
  bool ok = true;
  for (std::string_view p : parts) ok = ok && feed(p, ZSTD_e_continue);
  ok = ok && feed({}, ZSTD_e_end);
  // With room to write and a pledged size that holds, only a failed
  // allocation inside zstd fails; the frame is then empty, as the node's
  // reader reports.
  if (!ok) filled = 0;
  out.reserve(4 + filled);
  out.append(scratch.data(), filled);
  PutLength(out, 0, filled);
  return out;
}

util::Result<UnframedMessage> UnframeMapMessage(std::string_view data, bool compressed) {
  if (data.size() < 4) return util::Error::New("short map message header");
  uint32_t len = 0;
  for (int i = 3; i >= 0; --i) len = (len << 8) | static_cast<uint8_t>(data[i]);
  if (data.size() - 4 < len) return util::Errorf("short map message: want %d bytes, have %d", len, data.size() - 4);
  std::string_view payload = data.substr(4, len);
  UnframedMessage m;
  m.consumed = 4 + size_t(len);
  if (!compressed) {
    m.json = payload;
    return m;
  }
  unsigned long long size = ZSTD_getFrameContentSize(payload.data(), payload.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size > kMaxDecompressed) {
    return util::Error::New("map message is not a zstd frame of known size");
  }
  m.json.resize(size);
  size_t n = ZSTD_decompress(m.json.data(), m.json.size(), payload.data(), payload.size());
  if (ZSTD_isError(n)) return util::Errorf("zstd: %s", ZSTD_getErrorName(n));
  m.json.resize(n);
  return m;
}

}  // namespace controlserver
