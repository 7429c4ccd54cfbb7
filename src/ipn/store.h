// The key-value store in which the node keeps everything it must remember
// between runs: the machine key, the login profiles and their preferences.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"

namespace ipn {

// A key of the state store.
using StateKey = std::string;

// A value to write: a byte string, or std::nullopt (no value at all, which is
// not the same as an empty byte string) to delete the key.
using StateValue = std::optional<std::span<const uint8_t>>;

// The store's answer to reading a key it does not hold: "no state with given ID".
const util::Error& ErrStateNotExist();

class StateStore {
 public:
  virtual ~StateStore() = default;
  // The value of `id`, or an error that Is(ErrStateNotExist()) when absent.
  virtual util::Result<std::vector<uint8_t>> ReadState(const StateKey& id) = 0;
  // Stores a copy of `value` (deletes the key for std::nullopt). Fails only
  // when the change cannot be made durable.
  virtual util::Error WriteState(const StateKey& id, StateValue value) = 0;
  virtual std::string String() const = 0;
};

// The bytes of a text, for writing text values.
inline std::span<const uint8_t> TextBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Writes `value` unless the store already holds exactly these bytes, so that
// repeated saves of unchanged state cost no disk write.
util::Error WriteState(StateStore& store, const StateKey& id, StateValue value);

// A key's value parsed as a signed decimal 64-bit integer.
util::Result<int64_t> ReadStoreInt(StateStore& store, const StateKey& id);
// Writes `value` as decimal text.
util::Error PutStoreInt(StateStore& store, const StateKey& id, int64_t value);

}  // namespace ipn
