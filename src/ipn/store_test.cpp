/*
 * Tests the shared state helpers against CountingStore, an in-memory StateStore that counts every
 * write it receives. The first test expects ipn::WriteState to reach the store only when a value
 * actually changes. The second test expects integers to be stored as decimal text and read back
 * unchanged, and malformed text to be rejected with a message.
 */
#include "ipn/store.h"

#include <map>

#include <gtest/gtest.h>

namespace ipn {
namespace {

// Counts the writes that reach the store.
class CountingStore : public StateStore {
 public:
  util::Result<std::vector<uint8_t>> ReadState(const StateKey& id) override {
    auto it = values.find(id);
    if (it == values.end()) return ErrStateNotExist();
    return it->second;
  }
  util::Error WriteState(const StateKey& id, StateValue value) override {
    writes++;
    // A present value replaces the bytes. An empty optional deletes the key, so a later read fails
    // with ErrStateNotExist.
    if (value) values[id].assign(value->begin(), value->end());
    else values.erase(id);
    return {};
  }
  std::string String() const override { return "CountingStore"; }

  std::map<StateKey, std::vector<uint8_t>> values;
  int writes = 0;
};

TEST(StateStore, SharedWriteSkipsUnchangedValues) {
  CountingStore s;
  ASSERT_FALSE(ipn::WriteState(s, "k", TextBytes("v")));
  ASSERT_FALSE(ipn::WriteState(s, "k", TextBytes("v")));
  // The repeated identical write must not reach the store, so two calls count as one write.
  EXPECT_EQ(s.writes, 1);
  ASSERT_FALSE(ipn::WriteState(s, "k", TextBytes("w")));
  ASSERT_FALSE(ipn::WriteState(s, "k", std::nullopt));
  // The change to "w" and the deletion each reach the store: 1 + 2 = 3.
  EXPECT_EQ(s.writes, 3);
  EXPECT_TRUE(s.ReadState("k").error().Is(ErrStateNotExist()));
}

TEST(StateStore, IntegersRoundTripAsDecimalText) {
  CountingStore s;
  // The extremes check that neither the sign nor the 19-digit width is lost in the text form.
  for (int64_t v : {int64_t{0}, int64_t{-1}, int64_t{1700000000}, INT64_MIN, INT64_MAX}) {
    ASSERT_FALSE(PutStoreInt(s, "_debug_magicsock_until", v));
    EXPECT_EQ(std::string(s.values["_debug_magicsock_until"].begin(), s.values["_debug_magicsock_until"].end()),
              std::to_string(v));
    auto back = ReadStoreInt(s, "_debug_magicsock_until");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, v);
  }
  EXPECT_TRUE(ReadStoreInt(s, "missing").error().Is(ErrStateNotExist()));

  struct Case {
    std::string text, error;
  } bad[] = {
      {"", "state key \"k\": invalid integer \"\""},
      {"12x", "state key \"k\": invalid integer \"12x\""},
      {" 1", "state key \"k\": invalid integer \" 1\""},
      {"9223372036854775808", "state key \"k\": integer \"9223372036854775808\" out of range"},
  };
  for (const auto& c : bad) {
    // The test writes raw bytes directly, without PutStoreInt, so the reader sees text it never
    // produced.
    s.values["k"].assign(c.text.begin(), c.text.end());
    auto r = ReadStoreInt(s, "k");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // A leading plus sign is accepted, unlike the leading space above.
  s.values["k"] = {'+', '7'};
  EXPECT_EQ(ReadStoreInt(s, "k").value(), 7);
}

}  // namespace
}  // namespace ipn
