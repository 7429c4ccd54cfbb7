/*
 * Checks the event line format byte for byte and that emit stamps each line and ends it with a
 * line feed. It also checks how the peer list from peers.h is encoded and that its watch reports
 * only real changes.
 */
#include "net-helper/events.h"

#include <gtest/gtest.h>

#include <regex>

#include "net-helper/peers.h"
#include "net-helper/testnode.h"
#include "util/json.h"

namespace nethelper {
namespace {

TEST(Events, EncodingSortsKeysEscapesAndOverridesEventAndTime) {
  std::string t = "2024-05-06T07:08:09+02:00";
  EXPECT_EQ(encodeEvent("stopping", {}, t), R"({"event":"stopping","time":"2024-05-06T07:08:09+02:00"})");
  EXPECT_EQ(encodeEvent("starting", {{"hostname", "h"}, {"control_url", "https://c/?a=1&b=<2>"}}, t),
            R"({"control_url":"https://c/?a=1\u0026b=\u003c2\u003e","event":"starting","hostname":"h",)"
            R"("time":"2024-05-06T07:08:09+02:00"})");
  // The caller's fields named event and time are overwritten, and a vector becomes a JSON array.
  EXPECT_EQ(encodeEvent("up", {{"ips", std::vector<std::string>{"100.64.0.1", "fd7a:115c:a1e0::1"}},
                               {"event", "forged"}, {"time", "forged"}, {"Z", "upper sorts first"}},
                        t),
            R"({"Z":"upper sorts first","event":"up","ips":["100.64.0.1","fd7a:115c:a1e0::1"],)"
            R"("time":"2024-05-06T07:08:09+02:00"})");
  // The expected string pins how the writer escapes a line feed and treats the multi-byte and
  // invalid bytes in a message.
  EXPECT_EQ(encodeEvent("log", {{"message", "line\n\xe2\x80\xa8 bad\xff"}}, t),
            "{\"event\":\"log\",\"message\":\"line\\n\\u2028 bad\xef\xbf\xbd\",\"time\":\"" + t + "\"}");
  // RawJSON text is embedded unquoted.
  EXPECT_EQ(encodeEvent("peers", {{"peers", RawJSON{"null"}}}, t),
            R"({"event":"peers","peers":null,"time":"2024-05-06T07:08:09+02:00"})");
}

TEST(Events, EmitWritesOneStampedLine) {
  std::vector<std::string> lines;
  EventWriter w([&](std::string_view line) { lines.emplace_back(line); });
  w.emit("stopping");
  w.emit("error", {{"stage", "up"}, {"message", "boom"}});
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    ASSERT_EQ(line.back(), '\n');
    auto v = util::json::Parse(line);
    ASSERT_TRUE(v) << line;
    std::string time(v->as_object().at("time").as_string());
    // A local time may end in Z or in a numeric offset, so both are accepted.
    EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))) << time;
  }
  EXPECT_EQ(util::json::Parse(lines[1])->as_object().at("message").as_string(), "boom");
}

TEST(Peers, ListIsSortedByNameWithItsFields) {
  ipnstate::Status st;
  st.Peer.emplace();
  auto db = testnode::makePeer("db", "db.mesh.example.", {"100.64.0.7", "fd7a:115c:a1e0::7"});
  db.OS = "linux";
  db.Online = true;
  db.CurAddr = "192.0.2.1:41641";
  db.Relay = "fra";
  auto web = testnode::makePeer("Web", "web.mesh.example", {});
  web.OS = "windows";
  (*st.Peer)["nodekey:02"] = db;
  (*st.Peer)["nodekey:01"] = web;
  // Expected: the DNS name loses its trailing dot, the peer with a CurAddr is direct, empty ips
  // give [] and a peer without a relay has no relay key.
  EXPECT_EQ(encodePeerList(peerList(st)),
            R"([{"name":"Web","dns":"web.mesh.example","ips":[],"os":"windows","online":false,"direct":false},)"
            R"({"name":"db","dns":"db.mesh.example","ips":["100.64.0.7","fd7a:115c:a1e0::7"],"os":"linux",)"
            R"("online":true,"direct":true,"relay":"fra"}])");
  // A status without a peer map encodes as null.
  EXPECT_EQ(encodePeerList(peerList(ipnstate::Status{})), "null");
}

TEST(Peers, WatchReportsOnlyChangesOfTheEncodedList) {
  ipnstate::Status empty;
  ipnstate::Status one;
  one.Peer.emplace();
  (*one.Peer)["k"] = testnode::makePeer("db", "db.m.", {"100.64.0.7"});
  ipnstate::Status oneBusier = one;
  (*oneBusier.Peer)["k"].RxBytes = 12345;  // not part of the peer record
  (*oneBusier.Peer)["k"].LastWrite = util::Time::Now();
  ipnstate::Status oneOnline = one;
  (*oneOnline.Peer)["k"].Online = true;

  PeerListWatch watch;
  // The first update is reported even for an empty list; a repeat of the same encoding returns
  // nullopt.
  EXPECT_EQ(watch.Update(empty), "null");
  EXPECT_EQ(watch.Update(empty), std::nullopt);
  EXPECT_TRUE(watch.Update(one));
  // Only traffic fields changed, and the encoded record ignores them, so nothing is reported.
  EXPECT_EQ(watch.Update(oneBusier), std::nullopt);
  auto changed = watch.Update(oneOnline);
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->find("\"online\":true"), std::string::npos);
  EXPECT_EQ(watch.Update(empty), "null");
}

}  // namespace
}  // namespace nethelper
