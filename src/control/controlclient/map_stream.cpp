/*
 * Splits the map-poll byte stream into length-prefixed messages and turns each one into a
 * MapResponse. MapFrameReader buffers appended bytes and hands out views of whole messages.
 * MapMessageDecoder decompresses each message's single zstd frame with DecompressZstd, within the
 * size cap, and then parses the JSON. CompressZstd and FrameMapMessage build the same format in
 * the other direction.
 */
#include "control/controlclient/map_stream.h"

#include <cstring>
#include <memory>

#include <zstd.h>

#include "util/envknob.h"
#include "util/format.h"
#include "util/json.h"
#include "util/jsoncodec/jsoncodec.h"

namespace controlclient {

namespace {
// Only a keep-alive whose JSON text equals this exactly has its compressed bytes remembered, so
// any later match in bytes stands for exactly this response.
constexpr std::string_view kKeepAliveJSON = R"({"KeepAlive":true})";
}

void MapFrameReader::Append(std::string_view bytes) {
  // Compacts before appending. A fully consumed buffer is emptied, and a consumed prefix of at
  // least half is erased: 100 bytes with start_ at 60 keep the last 40. Smaller prefixes stay, so
  // bytes are not moved on every call.
  if (start_ > 0 && start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  } else if (start_ > 0 && start_ >= buf_.size() / 2) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  buf_.append(bytes);
}

util::Result<std::optional<std::string_view>> MapFrameReader::Next() {
  if (buffered() < 4) return std::optional<std::string_view>();
  const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + start_);
  // Little-endian length: the bytes 02 01 00 00 give 0x0102, which is 258.
  const uint32_t n = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  // The length is checked before the body arrives, so an oversized length fails at once; start_ is
  // not advanced, so every later call fails the same way.
  if (n > kMaxMapMessageSize) return util::Errorf("map response message size %d exceeds max %d", n, kMaxMapMessageSize);
  if (buffered() - 4 < n) return std::optional<std::string_view>();
  std::string_view msg(buf_.data() + start_ + 4, n);
  start_ += 4 + size_t{n};
  return std::optional<std::string_view>(msg);
}

util::Result<std::string> DecompressZstd(std::string_view frame, size_t limit) {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) return util::Error::New("zstd: out of memory");
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  std::string out;
  size_t filled = 0;
  while (true) {
    // With limit 100,000 and 100,000 bytes of output, the buffer is capped at 100,001 and ends
    // with 100,000 filled, which succeeds. With limit 99,999 the buffer is capped at 100,000,
    // fills up and fails at the check below.
    if (filled == out.size()) {
      // Grow geometrically; room for one byte past the limit tells that it was passed.
      const size_t grown = std::min(limit + 1, std::max(out.size() * 2, ZSTD_DStreamOutSize()));
      if (grown <= filled) return util::Errorf("zstd: decompressed size exceeds %d bytes", limit);
      out.resize(grown);
    }
    ZSTD_outBuffer ob{out.data(), out.size(), filled};
    const size_t ret = ZSTD_decompressStream(dctx.get(), &ob, &in);
    filled = ob.pos;
    if (ZSTD_isError(ret)) return util::Errorf("zstd: %s", ZSTD_getErrorName(ret));
    if (filled > limit) return util::Errorf("zstd: decompressed size exceeds %d bytes", limit);
    // A return of 0 means the frame is complete; anything left in the input is rejected, because a
    // message holds exactly one frame.
    if (ret == 0) {
      if (in.pos != in.size) return util::Error::New("zstd: trailing data after frame");
      out.resize(filled);
      return out;
    }
    // Input used up with output room to spare means the frame ended early. With a full buffer the
    // loop instead grows it and calls again, since output may still be pending.
    if (in.pos == in.size && filled < out.size()) return util::Error::New("zstd: truncated frame");
  }
}

std::string CompressZstd(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 1);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

std::string FrameMapMessage(std::string_view json) {
  std::string z = CompressZstd(json);
  const uint32_t n = static_cast<uint32_t>(z.size());
  // The compressed frame's size in little-endian order, which is the prefix MapFrameReader::Next
  // reads back.
  std::string out{static_cast<char>(n & 0xff), static_cast<char>(n >> 8 & 0xff), static_cast<char>(n >> 16 & 0xff),
                  static_cast<char>(n >> 24 & 0xff)};
  return out + z;
}

util::Result<lantcfg::MapResponse> MapMessageDecoder::Decode(std::string_view message) {
  if (!keep_alive_z_.empty() && message == keep_alive_z_) {
    by_bytes_++;
    lantcfg::MapResponse keep_alive;
    keep_alive.KeepAlive = true;
    return keep_alive;
  }
  auto json = DecompressZstd(message);
  if (!json) return json.error();
  // Read once per process; any value other than empty or "0" logs every decompressed response,
  // indented.
  static const bool debug_map = !util::EnvString("LX_DEBUG_MAP").empty() && util::EnvString("LX_DEBUG_MAP") != "0";
  if (debug_map) logf_("MapResponse: %s", util::json::Indent(*json, "    "));
  if (json->find("\\u0000") != std::string::npos)
    logf_("[unexpected] zero byte in controlclient.Direct.decodeMsg into *lantcfg.MapResponse: %q", *json);
  auto resp = util::jsoncodec::Unmarshal<lantcfg::MapResponse>(*json);
  if (!resp) return util::Errorf("response: %v", resp.error());
  if (resp->KeepAlive && *json == kKeepAliveJSON) keep_alive_z_.assign(message);
  return resp;
}

}  // namespace controlclient
