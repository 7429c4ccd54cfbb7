// A map message as the server builds it: a record for what is particular to
// one stream, and pieces of JSON that are encoded once and shared by every
// stream that sends them (each peer of a full map, a delta that many streams
// send alike). Joining the pieces costs a copy of their bytes, never a
// re-encoding of the records behind them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lantcfg/map.h"
#include "util/errors.h"

namespace controlserver {

// JSON encoded once, and its framed forms made when a stream first needs them.
class SharedJSON {
 public:
  explicit SharedJSON(std::string json) : json_(std::move(json)) {}
  const std::string& json() const { return json_; }
  // The framed message (see mapframe.h), kept for the next stream that sends it.
  const std::string& Framed(bool compress) const;

 private:
  std::string json_;
  mutable std::string framed_[2];  // plain, compressed; empty until needed
};

struct MapMessage {
  // The message's own fields; its Peers stay empty (see `peers`).
  lantcfg::MapResponse head;
  // The JSON of each peer of a full map, in the order they are sent.
  std::vector<std::shared_ptr<const std::string>> peers;
  // When set, the message is this alone and `head` and `peers` are empty.
  std::shared_ptr<const SharedJSON> shared;

  // The message's JSON text: the peers' pieces joined into "Peers" ahead of
  // the fields of `head`.
  std::string JSON() const;
  // The framed message, compressed straight from the pieces when `compress`
  // is set, without joining them first.
  std::string Framed(bool compress) const;
  // The message decoded, as the node reads it.
  util::Result<lantcfg::MapResponse> Decode() const;
};

}  // namespace controlserver
