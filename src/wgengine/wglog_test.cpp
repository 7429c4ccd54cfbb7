/*
 * Tests WGLogFilter with a lookup that knows one peer and counts its calls, covering noise
 * dropping, renaming, caching, the prefixed loggers and raw mode.
 */
#include "wgengine/wglog.h"

#include <gtest/gtest.h>

namespace wgengine {
namespace {

TEST(WGLogFilter, DropsNoiseAndNamesPeers) {
  std::vector<std::string> lines;
  WGLogFilter f(util::Logf([&](std::string_view l) { lines.emplace_back(l); }), /*raw=*/false);
  int lookups = 0;
  f.SetPeerLookup([&](std::string_view n) -> std::string {
    lookups++;
    return n == "peer(abcd…wxyz)" ? "[abcde] alpha" : "";
  });
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"Routine: sequential sender - started", std::nullopt},
      {"Routine: receive incoming v4 - stopped", "Routine: receive incoming v4 - stopped"},
      {"peer(abcd…wxyz) - Failed to send data packet: x", std::nullopt},
      {"Interface up requested", std::nullopt},
      {"peer(abcd…wxyz) - Sending handshake initiation", "[abcde] alpha - Sending handshake initiation"},
      {"peer(zzzz…zzzz) - Received handshake response", "peer(zzzz…zzzz) - Received handshake response"},
      {"peer(abcd…wxyz) and peer(abcd…wxyz", "[abcde] alpha and peer(abcd…wxyz"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.Filter(c.in), c.want) << c.in;
  // The noisy abcd line is dropped before any lookup, so the two calls are abcd on the handshake
  // line and zzzz; the later abcd hits the cache.
  EXPECT_EQ(lookups, 2);  // each name looked up once until the cache is cleared
  f.ClearCache();
  f.Filter("peer(abcd…wxyz) - x");
  EXPECT_EQ(lookups, 3);

  f.Verbose()("%s", "peer(abcd…wxyz) - Sending keepalive packet");
  f.Errors()("%s", "Adding allowedip");
  // The Errors line is noise and is dropped, leaving only the verbose line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "wg: [v2] [abcde] alpha - Sending keepalive packet");

  // A raw filter keeps lines that Noisy would drop.
  WGLogFilter raw(util::Logf(), /*raw=*/true);
  EXPECT_EQ(raw.Filter("Interface up requested"), "Interface up requested");
}

}  // namespace
}  // namespace wgengine
