// The first bytes a control server may send on a fresh channel: 0xFF 0xFF
// 0xFF "LX", a 4-byte big-endian length and that much JSON of an early
// notice. A server need not send one, in which case the bytes read to find
// out are handed on as the start of the stream.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "util/conn.h"

namespace lx2021 {

inline constexpr size_t kEarlyPayloadMaxSize = 10 << 20;

// Wraps `inner`; the first read looks for the early payload and passes its
// JSON to `on_payload`. A failure there is the error of every later read.
std::unique_ptr<util::Conn> WithEarlyPayload(std::unique_ptr<util::Conn> inner,
                                             std::function<util::Error(std::string json)> on_payload);

}  // namespace lx2021
