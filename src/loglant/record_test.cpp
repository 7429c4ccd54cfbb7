/*
 * Tests record building: TakeLevel's markers, EncodeRecord's member order and its handling of a
 * duplicate "loglant" member, cutting text on UTF-8 boundaries, and the too-large replacement. A
 * second part checks that MetricsDelta reports counter changes at most once a minute.
 */
#include "loglant/record.h"

#include <gtest/gtest.h>

#include "util/json.h"

namespace loglant {
namespace {

// The nanoseconds make client_time show all nine fraction digits.
const util::Time kT = util::Time::FromUnix(1700000000, 123456789);

TEST(Record, TakeLevel) {
  // Strings that hold the zero byte are built with explicit lengths; in the fifth case, the "x"
  // before the marker goes with it.
  struct Case {
    std::string in, out;
    int level;
  } cases[] = {
      {"plain", "plain", 0},
      {"magicsock: [v1] probing", "magicsock: probing", 1},
      {"[v2] a [v2] b", "a b", 2},
      {"[v1]no space", "[v1]no space", 0},
      {std::string("x[v\0JSON]1{\"a\":1}", 17), "{\"a\":1}", 1},
      {std::string("[v\0JSON]", 8) + "x{}", std::string("[v\0JSON]", 8) + "x{}", 0},  // no digit
  };
  for (auto c : cases) {
    std::string line = c.in;
    EXPECT_EQ(TakeLevel(line), c.level) << c.in;
    EXPECT_EQ(line, c.out) << c.in;
  }
}

TEST(Record, Encoding) {
  RecordMeta meta{kT, 0, 0, ""};
  const std::string lt = R"("loglant":{"client_time":"2023-11-14T22:13:20.123456789Z"})";
  struct Case {
    std::string line;
    int level;
    std::string want;
  } cases[] = {
      {"hello", 0, "{" + lt + R"(,"text":"hello"})"},
      {"hello", 2, "{" + lt + R"(,"v":2,"text":"hello"})"},
      {R"({"b":1,"a":"x"})", 0, "{" + lt + R"(,"b":1,"a":"x"})"},
      {"{}", 1, "{" + lt + R"(,"v":1})"},
      {R"({"loglant":{"client_time":"old"},"a":1})", 0,
       R"({"loglant":{"client_time":"2023-11-14T22:13:20.123456789Z","error":{"detail":"duplicate loglant member",)"
       R"("bad_data":{"client_time":"old"}}},"a":1})"},
      {"{not json", 0, "{" + lt + R"(,"text":"{not json"})"},
  };
  // A 1 MiB limit is large enough that no case is replaced by an error.
  for (const auto& c : cases) EXPECT_EQ(EncodeRecord(c.line, c.level, meta, 1 << 20), c.want) << c.line;

  // Inside "loglant" the order is client_time, proc_id, proc_seq; then come "metrics", "v" and the
  // line's members.
  EXPECT_EQ(EncodeRecord("x", 0, RecordMeta{kT, 9, 4, "m=+1"}, 1 << 20),
            R"({"loglant":{"client_time":"2023-11-14T22:13:20.123456789Z","proc_id":9,"proc_seq":4},"metrics":"m=+1","text":"x"})");
  // Empty metadata leaves out the "loglant" member entirely.
  EXPECT_EQ(EncodeText("raw", 0, RecordMeta{}), R"({"text":"raw"})");
}

TEST(Record, LongTextIsCutOnACharacterBoundary) {
  auto text_of = [](const std::string& record) {
    auto v = util::json::Parse(record);
    EXPECT_TRUE(v) << record.substr(0, 100);
    return v ? std::string(v->as_object().at("text").as_string()) : "";
  };
  // 20,000 - 16,384 = 3,616 bytes are left out.
  const std::string got = text_of(EncodeRecord(std::string(20000, 'a'), 0, RecordMeta{}, 1 << 20));
  EXPECT_TRUE(got == std::string(kMaxTextSize, 'a') + "…+3616") << got.substr(kMaxTextSize - 10);

  // "é" is two bytes; the cut would split the one at byte 16,383.
  const std::string accents = std::string(kMaxTextSize - 1, 'a') + "é" + std::string(10, 'b');
  const std::string cut = text_of(EncodeRecord(accents, 0, RecordMeta{}, 1 << 20));
  EXPECT_TRUE(cut == std::string(kMaxTextSize - 1, 'a') + "…+12") << cut.substr(kMaxTextSize - 10);
}

TEST(Record, AnEntryTooLargeIsReplacedByAnError) {
  const std::string big = R"({"data":")" + std::string(600, 'q') + R"("})";
  // The plain record {"data":"q…"} is 611 bytes, over the 600 limit, so it is replaced; 600 / 6
  // keeps 100 bytes as bad_data.
  const std::string got = EncodeRecord(big, 0, RecordMeta{}, 600);
  auto v = util::json::Parse(got);
  ASSERT_TRUE(v) << got;
  const auto& err = v->at("loglant").at("error").as_object();
  EXPECT_EQ(err.at("detail").as_string(), "entry too large: 611 bytes");
  EXPECT_EQ(err.at("bad_data").as_string(), big.substr(0, 100));
  EXPECT_LE(got.size(), 600u);
}

}  // namespace
}  // namespace loglant

#include "loglant/metrics.h"
#include "util/metrics.h"

namespace loglant {
namespace {

// Other counters may appear in the output, so find is used instead of equality. The +2 added
// before the 59-second call is not lost: that call returns empty without moving last_time_, and
// the change shows at 61 seconds.
TEST(MetricsDelta, ChangedCountersAtMostOnceAMinute) {
  auto& up = util::metrics::GetCounter("loglanttest_up");
  auto& gauge = util::metrics::GetGauge("loglanttest_gauge");
  up.Add(3);
  gauge.Set(5);
  MetricsDelta d;
  const util::Time t0 = util::Time::FromUnix(1000);
  const std::string first = d.Next(t0);
  EXPECT_NE(first.find("loglanttest_gauge=+5 loglanttest_up=+3"), std::string::npos) << first;
  up.Add(2);
  EXPECT_EQ(d.Next(t0.Add(std::chrono::seconds(59))), "");
  gauge.Set(1);
  const std::string later = d.Next(t0.Add(std::chrono::seconds(61)));
  EXPECT_NE(later.find("loglanttest_gauge=-4 loglanttest_up=+2"), std::string::npos) << later;
  EXPECT_EQ(d.Next(t0.Add(std::chrono::seconds(200))).find("loglanttest_"), std::string::npos);
}

}  // namespace
}  // namespace loglant
