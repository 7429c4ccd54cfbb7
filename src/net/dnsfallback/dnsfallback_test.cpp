// The bootstrap lookup against relays on loopback: the control server's own
// front door with its relay, over TLS, beside relays that refuse, fail,
// answer nonsense or never answer.
#include "net/dnsfallback/dnsfallback.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "cmd/brimfolio-control/relay/relay.h"
#include "cmd/brimfolio-control/server.h"
#include "net/tlsdial/server.h"
#include "net/tlsdial/testcert.h"
#include "testing/co_assert.h"
#include "testing/loop.h"
#include "util/hostnet.h"
#include "util/hostport.h"

namespace dnsfallback {
namespace {

using namespace std::chrono_literals;
using util::netip::Addr;

// One relay on 127.0.0.1 speaking TLS with a fresh self-signed certificate:
// the real relay answering for `names`, or, with `plain`, a server that
// answers every request with it.
struct BootstrapTestRelay {
  // The context is cancelable so that Stop can end the detached Serve coroutine and the upgrade
  // handler, which are both given this same context.
  explicit BootstrapTestRelay(asio::io_context& io)
      : io(io), ctx(util::Context::Background(io.get_executor()).WithCancel()) {}
  asio::io_context& io;
  util::Context ctx;
  // Each relay makes its own self-signed certificate, so a node that pins one relay's hash fails
  // against any other relay; the wrong-cert case depends on this.
  tlsdial::TestCert cert = tlsdial::MakeTestCert();
  std::unique_ptr<util::Listener> listener;
  int port = 0;

  // Listens on a kernel-chosen loopback port and spawns the front door detached, so the port is
  // known when this returns and Node may be called after it. `names` go to the bootstrap upgrade
  // handler, and `plain`, when set, becomes the front door's plain handler.
  asio::awaitable<void> Start(controlserver::relay::BootstrapNames names,
                              controlserver::PlainHandler plain = nullptr) {
    controlserver::relay::Options ro;
    ro.PrivateKey = key::NewNode();
    controlserver::Options o;
    o.MachineKey = key::NewMachine();
    o.TLS = *tlsdial::ServerConfig::FromPEM(cert.cert_pem, cert.key_pem);
    o.Plain = std::move(plain);
    o.OtherUpgrade = controlserver::relay::MakeUpgradeHandler(
        std::make_shared<controlserver::relay::Server>(ro), ctx, std::move(names));
    listener = std::move(*co_await util::ListenTCP(io.get_executor(), "127.0.0.1:0"));
    port = std::stoi(util::SplitHostPort(listener->Addr())->port);
    auto door = std::make_shared<controlserver::FrontDoor>(std::move(o));
    asio::co_spawn(io, Serve(std::move(door), ctx, listener.get()), asio::detached);
  }
  // The door is held by shared_ptr inside the detached coroutine, so it outlives Start's local.
  // The listener is only borrowed by raw pointer and stays owned by the struct.
  static asio::awaitable<void> Serve(std::shared_ptr<controlserver::FrontDoor> door, util::Context ctx,
                                     util::Listener* l) {
    co_await door->Serve(ctx, *l);
  }
  // The relay as the map names it: by its address, its certificate pinned.
  lantcfg::ZEZENode Node(std::string name) const {
    lantcfg::ZEZENode n;
    n.Name = std::move(name);
    n.HostName = "127.0.0.1";
    n.IPv4 = "127.0.0.1";
    n.ZEZEPort = port;
    n.CertName = "sha256-raw:" + cert.sha256_hex;
    return n;
  }
  // Cancels the context that Serve and the upgrade handler share, then closes the listener. A
  // close error is ignored because the test is ending.
  void Stop() {
    ctx.Cancel();
    listener->Close().IgnoreError();
  }
};

// The only name the healthy relays answer: ctl.example, with one IPv4 and one IPv6 address, which
// the lookups expect back as a pair. The EXPECT_FALSE checks that adding the name reports no
// failure.
controlserver::relay::BootstrapNames ControlNames() {
  controlserver::relay::BootstrapNames names;
  EXPECT_FALSE(controlserver::relay::AddBootstrapName(names, "ctl.example", {"192.0.2.7", "2001:db8::7"}));
  return names;
}

// The handler answers with the fixed status and body and no headers; tests use it for relays that
// return 500 or a body that is not JSON.
controlserver::PlainHandler Answering(int status, std::string body) {
  return [status, body](const controlserver::PlainRequest&)
             -> asio::awaitable<std::optional<controlserver::PlainResponse>> {
    co_return controlserver::PlainResponse{status, body, {}};
  };
}

// Wraps the nodes in one region with ID 900 and stamps each node with that RegionID, so node and
// region agree.
lantcfg::ZEZEMap MapOf(std::vector<lantcfg::ZEZENode> nodes) {
  lantcfg::ZEZERegion r;
  r.RegionID = 900;
  r.RegionCode = "test";
  for (auto& n : nodes) n.RegionID = r.RegionID;
  r.Nodes = std::move(nodes);
  lantcfg::ZEZEMap m;
  m.Regions[r.RegionID] = r;
  return m;
}

// A port on 127.0.0.1 where nothing listens.
asio::awaitable<int> ClosedPort(asio::io_context& io) {
  // Binds an ephemeral port and closes it at once, so a later dial to that port meets a refusal.
  auto l = co_await util::ListenTCP(io.get_executor(), "127.0.0.1:0");
  const int port = std::stoi(util::SplitHostPort((*l)->Addr())->port);
  (*l)->Close().IgnoreError();
  co_return port;
}

// The text sits behind a shared_ptr, so every Logf copy handed to a lookup appends to the same
// string that Has searches.
struct LogRecord {
  std::shared_ptr<std::string> text = std::make_shared<std::string>();
  util::Logf Logf() const {
    return util::Logf([t = text](std::string_view line) { *t += std::string(line) + "\n"; });
  }
  bool Has(std::string_view s) const { return text->find(s) != std::string::npos; }
};

// Lookup shuffles a successful answer, so comparisons use sorted copies.
Addrs Sorted(Addrs a) {
  std::sort(a.begin(), a.end());
  return a;
}

TEST(BootstrapLookup, AsksTheRelaysOfTheMap) {
  brimtest::RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    const auto ctx = util::Context::Background(io.get_executor());
    LogRecord log;
    // An empty cache merged with the built-in map, which has no regions, gives no candidates, so
    // the lookup fails before asking any relay.
    UpdateCache({});
    auto none = co_await MakeLookupFunc(log.Logf())(ctx, "ctl.example");
    EXPECT_EQ(none.error().Message(), "no DNS fallback options for \"ctl.example\"");
    EXPECT_TRUE(log.Has("no DNS fallback options for \"ctl.example\""));

    // An address needs no relay.
    auto literal = co_await MakeLookupFunc(log.Logf())(ctx, "2001:db8::1");
    CO_ASSERT_TRUE(literal);
    EXPECT_EQ(*literal, Addrs{*Addr::Parse("2001:db8::1")});

    BootstrapTestRelay relay(io);
    auto names = ControlNames();
    co_await relay.Start(std::move(names));
    // The built-in map is empty, so the current map is just this one loopback relay.
    UpdateCache(MapOf({relay.Node("1a")}));
    auto found = co_await MakeLookupFunc(log.Logf())(ctx, "ctl.example");
    CO_ASSERT_TRUE(found) << found.error().Message() << "\n" << *log.text;
    EXPECT_EQ(Sorted(*found), (Addrs{*Addr::Parse("192.0.2.7"), *Addr::Parse("2001:db8::7")}));
    // The log names the relay by host name and then address, and here both are 127.0.0.1.
    EXPECT_TRUE(log.Has("trying bootstrapDNS(\"127.0.0.1\", \"127.0.0.1\") for \"ctl.example\" ...")) << *log.text;
    EXPECT_TRUE(log.Has("bootstrapDNS(\"127.0.0.1\", \"127.0.0.1\") for \"ctl.example\" = [")) << *log.text;

    // A name the relay does not serve is nobody's to answer.
    auto unknown = co_await MakeLookupFunc(log.Logf())(ctx, "other.example");
    // The relay's "no addresses" error reaches only the log; the caller sees the generic message
    // that no candidates remain.
    EXPECT_EQ(unknown.error().Message(), "no DNS fallback candidates remain for \"other.example\"");
    EXPECT_TRUE(log.Has("for \"other.example\" error: no addresses for \"other.example\"")) << *log.text;
    relay.Stop();
  });
}

TEST(BootstrapLookup, FailingRelaysArePassedOver) {
  brimtest::RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    const auto ctx = util::Context::Background(io.get_executor());
    BootstrapTestRelay good(io), failing(io), garbled(io);
    auto names = ControlNames();
    auto server_error = Answering(500, "oops"), not_json = Answering(200, "<html>");
    co_await good.Start(std::move(names));
    controlserver::relay::BootstrapNames nothing, nothing_either;
    // Neither relay serves any names, and their plain handlers answer with 500 and "<html>".
    co_await failing.Start(std::move(nothing), std::move(server_error));
    co_await garbled.Start(std::move(nothing_either), std::move(not_json));
    // This is the good relay's node with its port swapped for a closed one, so the dial is
    // refused.
    auto refusing = good.Node("refusing");
    refusing.ZEZEPort = co_await ClosedPort(io);
    // The address and port reach the good relay, but the pin is the failing relay's hash, so the
    // TLS handshake is rejected.
    auto wrong_cert = good.Node("wrong-cert");
    wrong_cert.CertName = "sha256-raw:" + failing.cert.sha256_hex;
    const std::vector<lantcfg::ZEZENode> bad = {refusing, wrong_cert, failing.Node("failing"), garbled.Node("garbled")};

    // In whatever order the candidates come, the one that knows answers.
    auto with_good = bad;
    // Five IPv4-only nodes stay under the six-candidate cap, so every node is tried and the good
    // one is always reached in some order.
    with_good.push_back(good.Node("good"));
    UpdateCache(MapOf(with_good));
    LogRecord log;
    auto found = co_await MakeLookupFunc(log.Logf())(ctx, "ctl.example");
    CO_ASSERT_TRUE(found) << found.error().Message() << "\n" << *log.text;
    EXPECT_EQ(found->size(), 2u);

    // Without the good relay, each of the four candidates fails and the lookup runs out.
    UpdateCache(MapOf(bad));
    LogRecord failures;
    auto none = co_await MakeLookupFunc(failures.Logf())(ctx, "ctl.example");
    EXPECT_EQ(none.error().Message(), "no DNS fallback candidates remain for \"ctl.example\"");
    // One entry for each way a relay fails: a refused dial, a pin mismatch, an HTTP status
    // formatted as "%d %s" by AskRelay, and ParseAnswer's JSON error.
    for (const char* want : {"connection refused", "cert hash does not match", "error: 500 Internal Server Error",
                             "error: decoding the answer"}) {
      EXPECT_TRUE(failures.Has(want)) << want << "\n" << *failures.text;
    }
    good.Stop();
    failing.Stop();
    garbled.Stop();
  });
}

TEST(BootstrapLookup, SilentRelayTimesOutAndCancelEnds) {
  brimtest::RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    // Accepts connections (the kernel does) and never says a word.
    auto silent = std::move(*co_await util::ListenTCP(io.get_executor(), "127.0.0.1:0"));
    lantcfg::ZEZENode node;
    node.Name = "silent";
    node.HostName = "relay.invalid";
    node.IPv4 = "127.0.0.1";
    // The listener is kept open but never accepted from, so the TLS handshake waits for an answer
    // that never comes.
    node.ZEZEPort = std::stoi(util::SplitHostPort(silent->Addr())->port);
    UpdateCache(MapOf({node}));

    LogRecord log;
    const auto bg = util::Context::Background(io.get_executor());
    // Its name resolves nowhere: the connection goes to the map's address,
    // and the attempt ends after its time.
    auto timed_out = co_await MakeLookupFunc(log.Logf())(bg, "ctl.example");
    EXPECT_EQ(timed_out.error().Message(), "no DNS fallback candidates remain for \"ctl.example\"");
    // Under a background context, the attempt ends only at its own 3-second kAttemptTimeout, so
    // this step takes about three seconds.
    EXPECT_TRUE(log.Has("for \"ctl.example\" error: context deadline exceeded")) << *log.text;

    // A caller that gives up ends the lookup with its own error.
    const auto ctx = bg.WithCancel();
    // The cancel at 100ms falls well inside the 3-second attempt. Lookup then returns ctx.Err()
    // rather than the message that no candidates remain.
    asio::steady_timer later(io, 100ms);
    later.async_wait([ctx](boost::system::error_code) { ctx.Cancel(); });
    auto canceled = co_await MakeLookupFunc(log.Logf())(ctx, "ctl.example");
    EXPECT_EQ(canceled.error().Message(), util::ErrCanceled().Message());
    silent->Close().IgnoreError();
  });
}

// Covers the candidate picking rules: family filtering, the alternating order and the cap of six.
TEST(BootstrapLookup, CandidatesAlternateFamiliesUpToSix) {
  auto node = [](std::string v4, std::string v6) {
    lantcfg::ZEZENode n;
    n.HostName = "relay-" + v4 + v6 + ".example";
    n.IPv4 = std::move(v4);
    n.IPv6 = std::move(v6);
    return n;
  };
  // Fields that are no address of their family give no candidate.
  auto map = MapOf({node("192.0.2.1", "none"), node("192.0.2.2", ""), node("192.0.2.3", "2001:db8::3"),
                    node("192.0.2.4", "192.0.2.44"), node("2001:db8::5", "2001:db8::55"), node("192.0.2.6", "")});
  std::mt19937_64 rng(1);
  const auto picked = PickCandidates(map, rng);
  std::string families;
  for (const auto& c : picked) families += c.ip.Is4() ? '4' : '6';
  EXPECT_EQ(families, "464644");
  for (const auto& c : picked) {
    // Each candidate's address is the text of the field of its own family.
    EXPECT_EQ(c.ip.String(), c.ip.Is4() ? c.node.IPv4 : c.node.IPv6);
    EXPECT_NE(c.ip.String(), "192.0.2.44");
  }
  // A map with no regions gives no candidates, whatever the generator's state.
  EXPECT_TRUE(PickCandidates({}, rng).empty());
}

TEST(BootstrapLookup, RecentMapMergesIntoTheBuiltInOneByHostName) {
  auto node = [](std::string name, std::string host) {
    lantcfg::ZEZENode n;
    n.Name = std::move(name);
    n.HostName = std::move(host);
    return n;
  };
  // Both maps use region 900. The recent map's 1x repeats a.example and is dropped, 1b is
  // appended, region 7 is new and added whole, and the null region 8 is skipped, which leaves two
  // regions.
  lantcfg::ZEZEMap builtin = MapOf({node("1a", "a.example")});
  lantcfg::ZEZEMap recent = MapOf({node("1x", "a.example"), node("1b", "b.example")});
  lantcfg::ZEZERegion other;
  other.RegionID = 7;
  other.Nodes = {node("7a", "c.example")};
  recent.Regions[7] = other;
  recent.Regions[8] = std::nullopt;
  const auto merged = MergeRelayMaps(builtin, recent);
  ASSERT_EQ(merged.Regions.size(), 2u);
  const auto& nodes = merged.Regions.at(900)->Nodes;
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].Name, "1a") << "the built-in node stays";
  EXPECT_EQ(nodes[1].Name, "1b");
  EXPECT_EQ(merged.Regions.at(7)->Nodes.at(0).HostName, "c.example");

  // With no built-in regions, the merge returns the recent region as it is, so 1x is kept this
  // time.
  UpdateCache(recent);
  EXPECT_EQ(CurrentRelayMap().Regions.at(900)->Nodes.size(), 2u) << "nothing built in: the recent map as it is";
}

}  // namespace
}  // namespace dnsfallback
