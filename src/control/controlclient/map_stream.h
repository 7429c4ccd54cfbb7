// The byte format of the streamed map poll, without any I/O: each message
// is a 4-byte little-endian length N and N bytes of one zstd frame holding
// the JSON of a MapResponse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lantcfg/map.h"
#include "util/errors.h"
#include "util/logger.h"

namespace controlclient {

inline constexpr uint32_t kMaxMapMessageSize = 256u << 20;  // compressed, per message
inline constexpr size_t kMaxDecompressedMapSize = size_t{1} << 30;

// Cuts the stream into messages. The buffer is reused between messages.
class MapFrameReader {
 public:
  void Append(std::string_view bytes);
  // The next whole message, or nothing while more bytes are needed. The view
  // stays valid until the next call of Append or Next. A length above the
  // limit fails, and the stream cannot be read any further.
  util::Result<std::optional<std::string_view>> Next();
  size_t buffered() const { return buf_.size() - start_; }

 private:
  std::string buf_;
  size_t start_ = 0;
};

// Decompresses one zstd frame, failing once the output would pass `limit`.
util::Result<std::string> DecompressZstd(std::string_view frame, size_t limit = kMaxDecompressedMapSize);
// One zstd frame of `data` (for servers and tests).
std::string CompressZstd(std::string_view data);
// A framed message: length prefix and zstd frame of `json`.
std::string FrameMapMessage(std::string_view json);

// Turns messages into MapResponses. A keep-alive whose compressed bytes equal
// the last one seen is recognised by its bytes alone.
class MapMessageDecoder {
 public:
  explicit MapMessageDecoder(util::Logf logf = {}) : logf_(std::move(logf)) {}
  util::Result<lantcfg::MapResponse> Decode(std::string_view message);
  // How many messages were recognised as keep-alives without decompressing.
  uint64_t keep_alives_by_bytes() const { return by_bytes_; }

 private:
  util::Logf logf_;
  std::string keep_alive_z_;
  uint64_t by_bytes_ = 0;
};

}  // namespace controlclient
