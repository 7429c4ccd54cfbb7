// Byte fixtures and tables for the parts of the control client without I/O.
#include <gtest/gtest.h>

#include "control/controlclient/backoff.h"
#include "control/controlclient/duration.h"
#include "control/controlclient/errors.h"
#include "control/controlclient/map_stream.h"
#include "control/controlclient/status.h"

namespace controlclient {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// BackoffWait grows as 10 ms times the square of the failure count, capped at 30 s. At 54 failures
// the wait is 29,160 ms; at 55 it would be 30,250 ms, so it is capped. The last argument scales
// the result, and 0.5 halves it.
TEST(Backoff, QuadraticWithCapAndJitter) {
  struct Case {
    int failures;
    milliseconds want;
  } cases[] = {{1, 10ms}, {2, 40ms}, {3, 90ms}, {54, 29160ms}, {55, 30s}, {1000, 30s}, {1'000'000, 30s}};
  for (const auto& c : cases) {
    EXPECT_EQ(BackoffWait(c.failures, 30s, 1.0), nanoseconds(c.want)) << c.failures;
    EXPECT_EQ(BackoffWait(c.failures, 30s, 0.5), nanoseconds(c.want) / 2) << c.failures;
  }
  // All 1000 waits drawn from one Backoff must lie in [5 ms, 15 ms), around the 10 ms of a single
  // failure.
  Backoff b("test", {}, 30s);
  for (int i = 0; i < 1000; i++) {
    const auto w = b.NextWait();
    EXPECT_GE(w, nanoseconds(5ms));
    EXPECT_LT(w, nanoseconds(15ms));
  }
}

TEST(RetryAfter, SecondsDatesAndReplacedWaits) {
  // The date cases lie one, two and three minutes after this instant, written in the three HTTP
  // date formats.
  const util::Time now = util::Time::FromUnix(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    const char* header;
    std::optional<seconds> want;  // nothing: replaced by 5s + random*5s
  } cases[] = {
      {"30", 30s},
      {"3600", 3600s},
      {"0", std::nullopt},
      {"7200", std::nullopt},
      {"-5", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"Sun, 06 Nov 1994 08:50:37 GMT", 60s},
      {"Sunday, 06-Nov-94 08:51:37 GMT", 120s},
      {"Sun Nov  6 08:52:37 1994", 180s},
      {"Sun, 06 Nov 1994 08:49:00 GMT", std::nullopt},  // in the past
      {"Sun, 06 Nov 1994 10:49:38 GMT", std::nullopt},  // beyond an hour
  };
  for (const auto& c : cases) {
    // With random draws of 0 and 0.999, a replaced wait must lie in [5 s, 10 s). Kept values such
    // as 30 or 3600 seconds must be exact for both draws. The values 0, 7200, negatives, overflow,
    // text, and dates in the past or more than an hour ahead are all replaced.
    for (double r : {0.0, 0.999}) {
      const auto got = RetryAfterWait(c.header, now, r);
      if (c.want) {
        EXPECT_EQ(got, nanoseconds(*c.want)) << c.header;
      } else {
        EXPECT_GE(got, nanoseconds(5s)) << c.header;
        EXPECT_LT(got, nanoseconds(10s)) << c.header;
      }
    }
  }
  // A 429 counts as rate limited with or without Retry-After; a 503 counts only with the header,
  // and a 500 never does.
  EXPECT_TRUE(IsRateLimited(429, ""));
  EXPECT_TRUE(IsRateLimited(503, "10"));
  EXPECT_FALSE(IsRateLimited(503, ""));
  EXPECT_FALSE(IsRateLimited(500, "10"));
}

TEST(RateLimitError, IsUserVisibleAndFoundThroughWrapping) {
  // The detail text is trimmed of surrounding space. Wrapping with %w leaves the rate limit and
  // its wait findable.
  auto err = RateLimitError(30s, "  slow down\n");
  EXPECT_EQ(err.Message(), "node registration rate limited; will retry after 30s");
  auto wrapped = util::Errorf("initial fetch failed %d: %w", 429, err);
  EXPECT_EQ(wrapped.Message(), "initial fetch failed 429: node registration rate limited; will retry after 30s");
  EXPECT_EQ(RateLimitWait(wrapped), nanoseconds(30s));
  EXPECT_EQ(wrapped.As<RateLimit>()->detail, "rate limited: slow down (retry after 30s)");
  EXPECT_TRUE(IsUserVisible(err));
  EXPECT_FALSE(RateLimitWait(util::Error::New("other")));
  EXPECT_FALSE(IsUserVisible(util::Error::New("other")));
}

// Little-endian 4-byte length prefix, as the frame reader expects.
std::string LE32(uint32_t n) {
  return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 24)};
}

TEST(MapFrameReader, CutsLittleEndianFramesFromAnyChunking) {
  // Three frames of 3, 0 and 258 bytes are fed in chunks of 1, 2 and 5 bytes and all at once, so
  // lengths and bodies get split across appends.
  const std::string stream = LE32(3) + "abc" + LE32(0) + LE32(0x0102) + std::string(0x0102, 'z');
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{5}, stream.size()}) {
    MapFrameReader r;
    std::vector<std::string> got;
    for (size_t i = 0; i < stream.size(); i += chunk) {
      r.Append(std::string_view(stream).substr(i, chunk));
      // Every whole message is drained after each append; an empty optional means more bytes are
      // needed.
      for (;;) {
        auto m = r.Next();
        ASSERT_TRUE(m);
        if (!*m) break;
        got.emplace_back(**m);
      }
    }
    ASSERT_EQ(got.size(), 3u) << chunk;
    EXPECT_EQ(got[0], "abc");
    EXPECT_EQ(got[1], "");
    EXPECT_EQ(got[2], std::string(0x0102, 'z'));
    EXPECT_EQ(r.buffered(), 0u);
  }
}

TEST(MapFrameReader, RefusesLengthsAbove256MiB) {
  MapFrameReader ok;
  ok.Append(LE32(256u << 20));  // exactly the limit: waits for the bytes
  EXPECT_FALSE(ok.Next()->has_value());
  MapFrameReader r;
  // 0x10000001 is 268,435,457, one byte above the 268,435,456 limit, so the length fails before
  // any body is read.
  r.Append(LE32(0x10000001));
  auto m = r.Next();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "map response message size 268435457 exceeds max 268435456");
}

TEST(Zstd, DecompressesOneFrameWithinTheLimit) {
  const std::string json(100'000, 'x');
  const std::string z = CompressZstd(json);
  EXPECT_EQ(DecompressZstd(z).value_or("?"), json);
  // 100,000 bytes of output fail a limit of 99,999 and pass a limit of exactly 100,000.
  auto over = DecompressZstd(z, 99'999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "zstd: decompressed size exceeds 99999 bytes");
  EXPECT_EQ(DecompressZstd(z, 100'000).value_or("?"), json);
  // Three inputs are each refused: the frame with its last 3 bytes dropped, input that is not
  // zstd, and a frame followed by 4 bytes of a second one.
  EXPECT_FALSE(DecompressZstd(z.substr(0, z.size() - 3)));
  EXPECT_FALSE(DecompressZstd("not zstd"));
  EXPECT_FALSE(DecompressZstd(z + z.substr(0, 4)));
}

TEST(MapMessageDecoder, RecognisesRepeatedKeepAlivesByTheirBytes) {
  MapMessageDecoder d;
  const std::string keep_alive = CompressZstd(R"({"KeepAlive":true})");
  // The first keep-alive is decompressed and not counted, and only then remembered; the identical
  // second one is recognised by its bytes alone.
  auto first = d.Decode(keep_alive);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->KeepAlive);
  EXPECT_EQ(d.keep_alives_by_bytes(), 0u);
  auto second = d.Decode(keep_alive);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->KeepAlive);
  EXPECT_EQ(d.keep_alives_by_bytes(), 1u);
  // A keep-alive with other text is decoded, not remembered.
  MapMessageDecoder other;
  ASSERT_TRUE(other.Decode(CompressZstd(R"({"KeepAlive":true,"Seq":1})")));
  ASSERT_TRUE(other.Decode(CompressZstd(R"({"KeepAlive":true,"Seq":1})")));
  EXPECT_EQ(other.keep_alives_by_bytes(), 0u);

  // The decoder has a keep-alive remembered here, yet other bytes still go through JSON decoding,
  // and its failure is prefixed with "response: ".
  auto bad = d.Decode(CompressZstd(R"({"Peers":7})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("response: ", 0), 0u) << bad.error().Message();
}

TEST(ParseDuration, GoStyleTexts) {
  struct Case {
    const char* text;
    std::optional<nanoseconds> want;
  } cases[] = {{"5s", 5s},          {"1m30s", 90s},  {"1.5h", 5400s}, {"300ms", 300ms}, {"0", 0s},
               {"-2s", -2s},        {"10us", 10us},  {"", {}},        {"5", {}},        {"s", {}},
               {"1.2.3s", {}},      {"5x", {}},      {"99999999999h", {}}};
  // Success or failure is compared for every case, and values wherever both sides have one. For
  // example, "1m30s" is 90 s, and a bare "5" fails for lack of a unit.
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    EXPECT_EQ(got.ok(), c.want.has_value()) << c.text;
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
}

TEST(Status, OnlyAnOlderPlainNetmapCanBeSkipped) {
  // The map pointer is a dummy with a no-op deleter; CanSkipStatus only tests it for null and
  // never reads through it.
  auto nm = std::shared_ptr<const netmap::NetworkMap>(reinterpret_cast<const netmap::NetworkMap*>(0x1),
                                                      [](const netmap::NetworkMap*) {});
  Status map1;
  map1.LoggedIn = map1.InMapPoll = true;
  map1.NetMap = nm;
  Status map2 = map1;
  EXPECT_TRUE(CanSkipStatus(map1, map2));
  // An object is never skippable against itself, while its copy map2 is.
  EXPECT_FALSE(CanSkipStatus(map1, map1));

  struct Case {
    const char* name;
    std::function<void(Status& earlier, Status& latest)> change;
  } cases[] = {
      {"earlier error", [](Status& e, Status&) { e.Err = util::Error::New("x"); }},
      {"earlier url", [](Status& e, Status&) { e.URL = "https://login"; }},
      {"latest url", [](Status&, Status& l) { l.URL = "https://login"; }},
      {"logged in differs", [](Status&, Status& l) { l.LoggedIn = false; }},
      {"poll differs", [](Status&, Status& l) { l.InMapPoll = false; }},
      {"identity differs", [](Status&, Status& l) { l.Persist.emplace(); }},
      {"earlier without map", [](Status& e, Status&) { e.NetMap.reset(); }},
      {"latest without map", [](Status&, Status& l) { l.NetMap.reset(); }},
  };
  for (const auto& c : cases) {
    Status e = map1, l = map2;
    // Each case changes one thing in a skippable pair, and that change alone must make it
    // unskippable.
    c.change(e, l);
    EXPECT_FALSE(CanSkipStatus(e, l)) << c.name;
  }
}

}  // namespace
}  // namespace controlclient
