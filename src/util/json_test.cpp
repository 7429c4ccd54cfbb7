/*
 * Checks string escapes against fixed expected texts, and checks that Writer keeps members in call
 * order while Marshal sorts keys and Indent spaces them. It also checks that base64 round-trips
 * every tail length and rejects malformed input.
 */
#include "util/json.h"

#include <gtest/gtest.h>

namespace util::json {
namespace {

TEST(Json, EscapesLikeTheNodesOtherJson) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"q\"\\\n\r\t", R"("q\"\\\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"bad\xff\xfe!", "\"bad\xef\xbf\xbd\xef\xbf\xbd!\""},
      {"truncated\xe2\x82", "\"truncated\xef\xbf\xbd\xef\xbf\xbd\""},
      {"é€😀", "\"é€😀\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Json, WriterSeparatesAndMarshalSortsKeys) {
  Writer w;
  // Keys stay in call order here, with b before a; only Marshal sorts.
  w.BeginObject().Key("b").Int(-1).Key("a").BeginArray().Bool(true).Null().String("x").EndArray();
  w.Key("t").Time(Time()).Key("bytes").Bytes(std::vector<uint8_t>{1, 2, 3, 4}).EndObject();
  EXPECT_EQ(w.str(), R"({"b":-1,"a":[true,null,"x"],"t":"0001-01-01T00:00:00Z","bytes":"AQIDBA=="})");

  auto v = Parse(R"({"z":1,"a":{"y":[],"b":{}},"m":1.5})");
  ASSERT_TRUE(v);
  EXPECT_EQ(Marshal(*v), R"({"a":{"b":{},"y":[]},"m":1.5,"z":1})");
  EXPECT_EQ(Indent(Marshal(*v), "  "), "{\n  \"a\": {\n    \"b\": {},\n    \"y\": []\n  },\n  \"m\": 1.5,\n  \"z\": 1\n}");
  EXPECT_FALSE(Parse("{\"a\":"));
}

TEST(Json, Base64RoundTripAndErrors) {
  // Lengths 0 to 6 cover every remainder mod 3, so no padding, one pad and two pads are all
  // exercised.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    std::vector<uint8_t> b(s.begin(), s.end());
    auto back = Base64Decode(Base64Encode(b));
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(*back, b);
  }
  EXPECT_EQ(Base64Encode(std::vector<uint8_t>{'f', 'o'}), "Zm8=");
  // Each case breaks a different rule in order: length not a multiple of 4, '=' before a data
  // character, a character outside the alphabet, padding in a non-final group, and padding at a
  // group's start.
  for (const char* bad : {"Zm8", "Zm=8", "Z!==", "Zg==Zg==", "===="}) EXPECT_FALSE(Base64Decode(bad)) << bad;
}

}  // namespace
}  // namespace util::json
