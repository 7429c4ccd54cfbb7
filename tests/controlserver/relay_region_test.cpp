// A relay region of its own: `brimfolio-control relay` runs as a separate
// process, the control server lists it in every node's map beside its own
// relay, and the relay admits exactly the nodes that control server
// registered, asking it with the shared secret. Bad relay command lines
// exit 2.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/io_context.hpp>

#include "net/stun/stun.h"
#include "relay_nodes.h"
#include "support/process.h"
#include "testing/loop.h"
#include "util/format.h"
#include "util/json.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// This value must never appear in either program's stderr, in either test.
const std::string kSecret = "relay-region-test-secret";

std::string FreshDir(const char* name) {
  // The process id in the name keeps concurrent runs of the test binary from sharing a directory,
  // and remove_all clears what an earlier run left.
  const auto dir = std::filesystem::path(::testing::TempDir()) / (std::string(name) + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

// A TCP port of 127.0.0.1 that was free a moment ago.
uint16_t FreeTCPPort() {
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. Another
  // process may take it after close and before control binds it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The ready line of a brimfolio-control process, as a JSON object.
boost::json::object ReadyLine(testsupport::Process& p) {
  // Any event ends the wait, and the first output line is then taken as the ready line.
  p.WaitFor([](const testsupport::Event&) { return true; }, 10s);
  auto lines = p.output().Lines();
  // With no output line, or a line that is not an object, the result is an empty object, so every
  // Str call on it gives "".
  auto v = lines.empty() ? util::Result<boost::json::value>(util::Error::New("no line")) : util::json::Parse(lines[0]);
  return v && v->is_object() ? v->as_object() : boost::json::object();
}

std::string Str(const boost::json::object& o, const char* k) {
  // A missing key gives "", which the callers' parse or compare steps then reject.
  return o.contains(k) ? std::string(o.at(k).as_string()) : "";
}

TEST(RelayRegion, RegisteredNodesRelayThroughARelayOfItsOwn) {
  const std::string dir = FreshDir("relay-region");
  std::ofstream(dir + "/secret") << kSecret << "\n";
  // The control port is picked in advance because the relay needs the control URL when it starts,
  // while control's config needs the relay's ports. So the relay starts first, its ready line is
  // read, then control's config is written.
  const uint16_t control_port = FreeTCPPort();
  const std::string control_url = "http://127.0.0.1:" + std::to_string(control_port);

  // Both relay listeners use port 0; the ports actually bound are read from the ready line.
  testsupport::Process relay("relay", BRIMFOLIO_CONTROL,
                             {"relay", "--state-dir", dir + "/relay", "--listen", "127.0.0.1:0", "--stun-listen",
                              "127.0.0.1:0", "--control-url", control_url, "--secret-file", dir + "/secret"},
                             dir + "/relay.err");
  const auto relay_ready = ReadyLine(relay);
  const auto relay_addr = util::netip::AddrPort::Parse(Str(relay_ready, "listen"));
  const auto stun_addr = util::netip::AddrPort::Parse(Str(relay_ready, "stun_listen"));
  ASSERT_TRUE(relay_addr && stun_addr) << relay.Describe();
  const std::string cert_name = Str(relay_ready, "cert_name");
  // rfind from position 0 returns 0 only when the name begins with "sha256-raw:".
  EXPECT_EQ(cert_name.rfind("sha256-raw:", 0), 0u) << cert_name;

  // Region 901 points at the relay's TCP and STUN ports and carries its cert name. The relay
  // secret matches the one in the relay's secret file.
  std::ofstream(dir + "/control.json") << util::Sprintf(
      R"({"relay_secret": "%s", "relay_regions": [{"RegionID": 901, "RegionCode": "second", "RegionName": "Second",
          "Nodes": [{"Name": "901a", "HostName": "127.0.0.1", "IPv4": "127.0.0.1", "IPv6": "none",
                     "ZEZEPort": %d, "STUNPort": %d, "CertName": "%s"}]}]})",
      kSecret, relay_addr->port(), stun_addr->port(), cert_name);
  testsupport::Process control("control", BRIMFOLIO_CONTROL,
                               {"--state-dir", dir + "/control", "--listen", "127.0.0.1:" + std::to_string(control_port),
                                "--authkey", "region-key", "--config", dir + "/control.json"},
                               dir + "/control.err");
  ASSERT_EQ(Str(ReadyLine(control), "control_url"), control_url) << control.Describe();

  asio::io_context io;
  std::string logs;
  const relaytest::LoginOptions login{
      .url = control_url, .authKey = "region-key", .logf = util::Logf([&logs](std::string_view l) { logs.append(l).append("\n"); })};
  relaytest::RegisteredNode alpha, beta;
  ASSERT_FALSE(relaytest::StartLogin(io, alpha, "alpha", login));
  ASSERT_FALSE(relaytest::StartLogin(io, beta, "beta", login));
  // Registered needs both a map with a ZEZE map and a non-zero node key from the login.
  ASSERT_TRUE(brimtest::RunUntil(io, [&] { return alpha.Registered() && beta.Registered(); }, 20s)) << logs;

  // The map lists the control server's own relay and the second region,
  // each with its STUN port.
  const auto& regions = alpha.map->ZEZEMap->Regions;
  ASSERT_TRUE(regions.contains(900) && regions.contains(901) && regions.at(901));
  // Region 900 is control's own relay; its STUN port equals the control listen port.
  EXPECT_EQ(regions.at(900)->Nodes.at(0).STUNPort, control_port);
  const lantcfg::ZEZERegion region = *regions.at(901);
  EXPECT_EQ(region.Nodes.at(0).STUNPort, stun_addr->port());

  // Two registered nodes relay packets through the second region.
  const relaytest::RelayPeers peers(io, region);
  // The relay clients use the node keys the nodes got from the control server, so the relay can
  // check them with it.
  auto a = peers.Connect(alpha.nodeKey), b = peers.Connect(beta.nodeKey);
  // Each first receives the relay's server information.
  for (auto* c : {a.get(), b.get()}) {
    auto got = peers.Receive(*c);
    ASSERT_TRUE(peers.Wait(got));
    // On failure, the message shows the receive error, or notes that a different message arrived.
    ASSERT_TRUE(relaytest::As<zeze::ServerInfoMessage>(*got))
        << ((*got)->ok() ? "another message" : (*got)->error().Message()) << "\n" << relay.Describe();
  }
  // Each pair sends one way, so the two iterations cover a to b and b to a.
  for (auto [from, to, to_key] : {std::tuple{a.get(), b.get(), beta.nodeKey}, std::tuple{b.get(), a.get(), alpha.nodeKey}}) {
    // The receive starts before the send so the packet has a pending reader when it arrives.
    auto got = peers.Receive(*to);
    // A util::Error that tests false means the send succeeded.
    EXPECT_FALSE(peers.Send(*from, to_key.Public(), {'h', 'i'}));
    ASSERT_TRUE(peers.Wait(got));
    const auto* packet = relaytest::As<zeze::ReceivedPacket>(*got);
    ASSERT_TRUE(packet) << ((*got)->ok() ? "another message" : (*got)->error().Message());
    EXPECT_EQ(std::vector<uint8_t>(packet->Data.begin(), packet->Data.end()), (std::vector<uint8_t>{'h', 'i'}));
  }

  // A key the control server never registered is turned away.
  auto stranger = peers.Connect(key::NewNode());
  auto refused = peers.Receive(*stranger);
  ASSERT_TRUE(peers.Wait(refused));
  // The relay closes the stranger's connection, so its first receive ends in an error instead of
  // server information.
  EXPECT_FALSE(refused->value().ok());
  EXPECT_TRUE(relay.WaitStderr("refusing unknown node", 5s)) << relay.Describe();

  // The region's STUN server answers.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  // A 200 ms receive timeout over at most 25 tries bounds the wait at about 5 seconds. Each try
  // resends, which covers a lost datagram or a server that is not yet listening.
  timeval tv{0, 200'000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(stun_addr->port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const stun::TxID tx = stun::NewTxID();
  const auto req = stun::Request(tx);
  std::optional<util::Result<stun::BindingResponse>> answer;
  for (int i = 0; i < 25 && !answer; ++i) {
    sendto(fd, req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    std::vector<uint8_t> buf(1500);
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    // A timed-out recv returns -1, so nothing is parsed and the loop tries again.
    if (n > 0) answer = stun::ParseResponse(std::span(buf.data(), static_cast<size_t>(n)));
  }
  close(fd);
  ASSERT_TRUE(answer && *answer);
  // A matching transaction id shows the answer belongs to this request.
  EXPECT_EQ((*answer)->tx, tx);

  // The relay clients are closed before the control clients shut down and the processes end.
  a->Close().IgnoreError();
  b->Close().IgnoreError();
  stranger->Close().IgnoreError();
  EXPECT_TRUE(relaytest::ShutDown(io, {&alpha, &beta}));
  // Exit status 0 shows each process stopped cleanly on termination.
  EXPECT_EQ(relay.Terminate(10s), 0);
  EXPECT_EQ(control.Terminate(10s), 0);
  EXPECT_EQ(relay.Stderr().find(kSecret), std::string::npos);
  EXPECT_EQ(control.Stderr().find(kSecret), std::string::npos);
}

TEST(RelayRegion, BadRelayCommandLinesExit2) {
  const std::string dir = FreshDir("relay-flags");
  // The secret is written without a newline here; the "short" file holds fewer than 16 characters.
  std::ofstream(dir + "/secret") << kSecret;
  std::ofstream(dir + "/short") << "short";
  // The base arguments have no control URL, so every case adds its own arguments or replaces the
  // base.
  const std::vector<std::string> base = {"relay", "--state-dir", dir + "/s", "--listen", "127.0.0.1:0"};
  auto with = [&](std::vector<std::string> more) {
    auto args = base;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const std::string url = "http://127.0.0.1:1";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* want;
  } cases[] = {
      {with({"--secret-file", dir + "/secret"}), {}, "-control-url is required"},
      {{"relay", "--listen", "127.0.0.1:0", "--control-url", url}, {}, "-state-dir is required"},
      {with({"--control-url", url}), {"BRIMFOLIO_RELAY_SECRET"}, "the relay secret is required"},
      {with({"--control-url", url, "--secret-file", dir + "/short"}), {}, "at least 16 characters"},
      {with({"--control-url", url, "--secret-file", dir + "/missing"}), {}, "-secret-file: cannot read"},
      {with({"--control-url", "ftp://control"}), {"BRIMFOLIO_RELAY_SECRET=" + kSecret}, "invalid -control-url"},
      {with({"--control-url", url + "/path"}), {"BRIMFOLIO_RELAY_SECRET=" + kSecret}, "invalid -control-url"},
      {with({"--control-url", url, "--stun-listen", "name:1"}), {"BRIMFOLIO_RELAY_SECRET=" + kSecret},
       "invalid -stun-listen address"},
      {with({"--control-url", url, "--bogus"}), {"BRIMFOLIO_RELAY_SECRET=" + kSecret}, "unknown flag \"-bogus\""},
      {with({"--control-url", url, "--bootstrap-dns", "ctl.example=192.0.2.1,nonsense"}),
       {"BRIMFOLIO_RELAY_SECRET=" + kSecret}, "-bootstrap-dns: \"ctl.example\": invalid address \"nonsense\""},
      {{"relay", "--state-dir", dir + "/s", "--listen", "nonsense", "--control-url", url},
       {"BRIMFOLIO_RELAY_SECRET=" + kSecret}, "invalid -listen address"},
  };
  for (const auto& c : cases) {
    // Each case runs the program to completion with its own arguments and environment, within 10
    // seconds.
    auto out = testsupport::RunToEnd(BRIMFOLIO_CONTROL, c.args, {.env = c.env}, 10s);
    EXPECT_EQ(out.status, 2) << c.want << "\n" << out.err;
    EXPECT_NE(out.err.find(c.want), std::string::npos) << out.err;
    // Every rejected command line also prints the relay usage text.
    EXPECT_NE(out.err.find("Usage: brimfolio-control relay"), std::string::npos) << out.err;
    EXPECT_EQ(out.err.find(kSecret), std::string::npos) << out.err;
  }
  // --help is not an error: it exits 0 and prints the usage on standard output.
  auto help = testsupport::RunToEnd(BRIMFOLIO_CONTROL, {"relay", "--help"}, {}, 10s);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--control-url URL"), std::string::npos) << help.out;
}

}  // namespace
