/*
 * Tests the JSON codec against described structs: per-field omit and rename rules from
 * JsonOptions, text types through MarshalText/UnmarshalText, maps with integer and text keys,
 * optionals and raw messages. Each test checks either exact output text or equality after a round
 * trip. Decode errors are checked by message prefix, which pins down the path to the failing
 * field.
 */
#include "util/jsoncodec/jsoncodec.h"

#include <gtest/gtest.h>

namespace codectest {

using util::jsoncodec::Omit;
using util::jsoncodec::RawMessage;

enum class Color : int { Red = 1, Blue = 2 };

// A text type, written as a JSON string.
struct Tag {
  std::string name;
  // An empty name marshals to the empty string, and IsZero reports the same case, which
  // OmitZero("Mark") relies on to leave the key out.
  std::string MarshalText() const { return name.empty() ? "" : "tag:" + name; }
  util::Error UnmarshalText(std::string_view s) {
    if (!s.starts_with("tag:")) return util::Error::New("tag lacks its prefix");
    // Drops the four-character prefix checked just above.
    name = s.substr(4);
    return {};
  }
  bool IsZero() const { return name.empty(); }
  bool operator==(const Tag&) const = default;
  bool operator<(const Tag& o) const { return name < o.name; }
};

struct Inner {
  int64_t ID = 0;
  std::string Name;
  bool operator==(const Inner&) const = default;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (ID, Name))

struct Record {
  int32_t Count = 0;
  std::string Label;
  bool Flag = false;
  double Ratio = 0;
  Color Hue{};
  util::Time When;
  std::vector<uint8_t> Blob;
  std::vector<std::string> List;
  std::map<int, Inner> ByID;
  std::map<std::string, std::optional<std::vector<int>>> Sets;
  std::map<Tag, int> ByTag;
  std::optional<Inner> Child;
  std::optional<bool> Maybe;
  Inner Nested;
  Tag Mark;
  RawMessage Raw;
  std::string Renamed;
  bool operator==(const Record&) const = default;
};
BOOST_DESCRIBE_STRUCT(Record, (),
                      (Count, Label, Flag, Ratio, Hue, When, Blob, List, ByID, Sets, ByTag, Child, Maybe,
                       Nested, Mark, Raw, Renamed))

constexpr auto JsonOptions(const Record*) {
  using namespace util::jsoncodec;
  // Omit::Never is the record-wide default, so fields not named here (Ratio, Hue, ByID) are always
  // written. Key renames Renamed to "alias" for both output and input, and carries its own omit
  // rule.
  return Options(Omit::Never, OmitEmpty("Count"), OmitEmpty("Label"), OmitEmpty("Flag"), OmitZero("When"),
                 OmitEmpty("Blob"), OmitEmpty("List"), OmitEmpty("Sets"), OmitEmpty("ByTag"), OmitZero("Child"),
                 OmitEmpty("Maybe"), OmitZero("Nested"), OmitZero("Mark"), OmitEmpty("Raw"),
                 Key("Renamed", "alias", Omit::Empty));
}

// Every field left out when empty, as a whole-record default.
struct Sparse {
  int A = 0;
  std::string B;
  bool operator==(const Sparse&) const = default;
};
BOOST_DESCRIBE_STRUCT(Sparse, (), (A, B))
constexpr auto JsonOptions(const Sparse*) { return util::jsoncodec::Options(Omit::Empty); }

}  // namespace codectest

namespace util::jsoncodec {
namespace {

using namespace codectest;

TEST(JsonCodec, ZeroRecordWritesOnlyUnmarkedKeys) {
  // Ratio, Hue and ByID have no omit rule, so they appear even at zero, and the empty ByID map
  // comes out as null rather than {}.
  EXPECT_EQ(Marshal(Record{}), R"({"Ratio":0,"Hue":0,"ByID":null})");
  EXPECT_EQ(Marshal(Sparse{}), "{}");
  // With Omit::Empty for the whole record, A=0 is left out while the non-empty B is kept.
  EXPECT_EQ(Marshal(Sparse{0, "x"}), R"({"B":"x"})");
}

TEST(JsonCodec, FullRecordRoundTrips) {
  Record r;
  r.Count = -3;
  r.Label = "a<b";
  r.Flag = true;
  r.Ratio = 0.25;
  r.Hue = Color::Blue;
  r.When = Time::FromUnix(1700000000, 500000000);
  r.Blob = {0xde, 0xad};
  r.List = {"x", "y"};
  r.ByID = {{2, {2, "two"}}, {10, {10, "ten"}}};
  r.Sets = {{"*", std::nullopt}, {"s", std::vector<int>{1}}};
  r.ByTag = {{Tag{"b"}, 2}};
  r.Child = Inner{7, ""};
  r.Maybe = false;
  r.Nested = {1, "n"};
  r.Mark = Tag{"m"};
  r.Raw = RawMessage{R"({"k":[1,2]})"};
  r.Renamed = "r";
  std::string text = Marshal(r);
  EXPECT_EQ(text,
            R"({"Count":-3,"Label":"a\u003cb","Flag":true,"Ratio":0.25,"Hue":2,)"
            R"("When":"2023-11-14T22:13:20.5Z","Blob":"3q0=","List":["x","y"],)"
            R"("ByID":{"10":{"ID":10,"Name":"ten"},"2":{"ID":2,"Name":"two"}},)"
            R"("Sets":{"*":null,"s":[1]},"ByTag":{"tag:b":2},"Child":{"ID":7,"Name":""},)"
            R"("Maybe":false,"Nested":{"ID":1,"Name":"n"},"Mark":"tag:m","Raw":{"k":[1,2]},"alias":"r"})");
  auto back = Unmarshal<Record>(text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, r);
}

TEST(JsonCodec, DecodeMatchesKeysWithoutCaseAndSkipsUnknown) {
  // These keys differ from the field names only in letter case, the renamed field is found by its
  // alias, and the unknown key with nested content is skipped without error.
  auto r = Unmarshal<Record>(
      R"({"count":4,"LABEL":"l","bYiD":{"3":{"id":3}},"ALIAS":"x","Unknown":{"deep":[1]},"nested":{"NAME":"q"}})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Count, 4);
  EXPECT_EQ(r->Label, "l");
  EXPECT_EQ(r->ByID.at(3).ID, 3);
  EXPECT_EQ(r->Renamed, "x");
  EXPECT_EQ(r->Nested.Name, "q");
  // An exact match wins over an earlier case-folded one.
  auto exact = Unmarshal<Inner>(R"({"NAME":"folded","Name":"exact"})");
  EXPECT_EQ(exact->Name, "exact");
}

TEST(JsonCodec, NullLeavesScalarsAndClearsContainers) {
  Record r;
  r.Count = 5;
  r.List = {"x"};
  r.Child = Inner{};
  // Null is decoded into an existing record rather than a fresh one, so a Count still at 5 shows
  // that null leaves a scalar as it was.
  ASSERT_TRUE(DecodeInto(*util::json::Parse(R"({"Count":null,"List":null,"Child":null})"), r).IsNil());
  EXPECT_EQ(r.Count, 5);
  EXPECT_TRUE(r.List.empty());
  EXPECT_FALSE(r.Child.has_value());
}

TEST(JsonCodec, MalformedInputNamesTheField) {
  struct Case {
    std::string_view json, error;
  };
  // 4294967296 is beyond the int32_t range of Count. For When and Blob only the field path is
  // pinned, not the parser's own text. The empty expected prefix for truncated input accepts any
  // message, so only the failure itself is checked.
  const Case cases[] = {
      {R"({"Count":"3"})", "decode Record.Count: want integer, got string"},
      {R"({"Count":1.5})", "decode Record.Count: want integer, got 1.5"},
      {R"({"Count":4294967296})", "decode Record.Count: number 4294967296 out of range"},
      {R"({"Flag":1})", "decode Record.Flag: want boolean, got number"},
      {R"({"List":["a",2]})", "decode Record.List[1]: want string, got number"},
      {R"({"ByID":{"x":{}}})", "decode Record.ByID[\"x\"]: map key \"x\" is not an integer"},
      {R"({"ByID":{"1":{"Name":false}}})", "decode Record.ByID[\"1\"].Name: want string, got boolean"},
      {R"({"Mark":"nope"})", "decode Record.Mark: tag lacks its prefix"},
      {R"({"When":"yesterday"})", "decode Record.When: "},
      {R"({"Blob":"!!"})", "decode Record.Blob: "},
      {R"({"Child":[]})", "decode Record.Child: want object, got array"},
      {R"([])", "decode Record: want object, got array"},
      {R"({"Count":)", ""},
  };
  for (const auto& c : cases) {
    auto r = Unmarshal<Record>(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_TRUE(r.error().Message().starts_with(c.error)) << c.json << " -> " << r.error().Message();
  }
}

}  // namespace
}  // namespace util::jsoncodec
