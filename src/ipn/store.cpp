/*
 * Adds helpers over any StateStore: a write that skips unchanged bytes, and integers kept as
 * decimal text.
 */
#include "ipn/store.h"

#include <algorithm>
#include <charconv>

#include "util/format.h"

namespace ipn {

const util::Error& ErrStateNotExist() {
  static const util::Error err = util::Error::New("no state with given ID");
  return err;
}

// Deletions always reach the store. A failed read, such as an absent key, also lets the write
// through.
util::Error WriteState(StateStore& store, const StateKey& id, StateValue value) {
  if (value) {
    auto old = store.ReadState(id);
    if (old && std::ranges::equal(*old, *value)) return {};
  }
  return store.WriteState(id, value);
}

util::Result<int64_t> ReadStoreInt(StateStore& store, const StateKey& id) {
  auto value = store.ReadState(id);
  if (!value) return value.error();
  std::string_view text(reinterpret_cast<const char*>(value->data()), value->size());
  // from_chars accepts no leading '+', so one is stripped: "+7" reads as 7, and "-7" stays -7.
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec == std::errc::result_out_of_range) return util::Errorf("state key %q: integer %q out of range", id, text);
  // Trailing text also fails: "12a" stops at 'a', and "" parses nothing.
  if (ec != std::errc() || end != digits.data() + digits.size())
    return util::Errorf("state key %q: invalid integer %q", id, text);
  return n;
}

util::Error PutStoreInt(StateStore& store, const StateKey& id, int64_t value) {
  // The decimal text goes through the comparing WriteState, so saving the same number again writes
  // nothing.
  return WriteState(store, id, TextBytes(std::to_string(value)));
}

}  // namespace ipn
