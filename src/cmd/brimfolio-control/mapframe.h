// The framing of the map stream: each message is a 4-byte little-endian
// length followed by that many bytes of JSON, compressed as one zstd frame
// when the node asked for it.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "util/errors.h"

namespace controlserver {

// One framed message holding `json`, zstd-compressed when `compress` is set.
std::string FrameMapMessage(std::string_view json, bool compress);
// The same for the JSON that `parts` make when joined, which they need not be.
std::string FrameMapMessage(std::span<const std::string_view> parts, bool compress);

// The inverse, for tests and tools: the JSON of the first message in `data`
// and how many bytes it used.
struct UnframedMessage {
  std::string json;
  size_t consumed = 0;
};
util::Result<UnframedMessage> UnframeMapMessage(std::string_view data, bool compressed);

}  // namespace controlserver
