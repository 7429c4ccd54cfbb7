#include "cmd/brimfolio-control/mapframe.h"

#include <cstdint>

#include <zstd.h>

#include "util/format.h"

namespace controlserver {

namespace {
constexpr size_t kMaxDecompressed = size_t(1) << 30;
}

std::string FrameMapMessage(std::string_view json, bool compress) {
  std::string payload;
  if (compress) {
    payload.resize(ZSTD_compressBound(json.size()));
    size_t n = ZSTD_compress(payload.data(), payload.size(), json.data(), json.size(), 3);
    // Compressing into a buffer of the bound's size cannot fail.
    payload.resize(ZSTD_isError(n) ? 0 : n);
  } else {
    payload = json;
  }
  const auto len = static_cast<uint32_t>(payload.size());
  std::string out;
  out.reserve(4 + payload.size());
  for (int shift : {0, 8, 16, 24}) out += static_cast<char>((len >> shift) & 0xFF);
  out += payload;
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
