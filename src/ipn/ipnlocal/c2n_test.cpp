// The control server's requests to the node: how a request finds its route
// (and the refusals when none fits), and what the routes answer over a node
// made for the test.
#include "ipn/ipnlocal/c2n.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "testing/loop.h"
#include "util/metrics.h"

namespace ipnlocal {
namespace {

namespace asio = boost::asio;

// Test node whose answers come from its public fields, so each test sets exactly the state a route
// reads; it also records what the routes did to it.
struct FakeNode : C2NNode {
  std::shared_ptr<const netmap::NetworkMap> nm;
  key::NodePrivate nodeKey = key::NewNode();
  std::optional<health::State> health;
  std::function<void()> flusher;
  // Each accepted SetComponentLogging call, in order, with its end time; refused components are
  // never added.
  std::vector<std::pair<std::string, util::Time>> logging;
  // Every line the routes log through C2NLogf, kept verbatim in order.
  std::vector<std::string> logs;

  // C2NLogf is const but logging must append to logs, so the captured pointer is cast back to
  // mutable; the returned logger refers to this node and is only usable while it exists.
  util::Logf C2NLogf() const override {
    return util::Logf([this](std::string_view l) { const_cast<FakeNode*>(this)->logs.emplace_back(l); });
  }
  // Fresh prefs on each call with only Hostname set; the /debug/prefs check expects "alpha".
  ipn::Prefs C2NPrefs() const override {
    ipn::Prefs p;
    p.Hostname = "alpha";
    return p;
  }
  std::shared_ptr<const netmap::NetworkMap> C2NNetMap() const override { return nm; }
  key::NodePrivate C2NNodeKey() const override { return nodeKey; }
  std::optional<health::State> C2NHealth() const override { return health; }
  // Only "magicsock" is accepted and recorded; any other name returns an error whose text the
  // component-logging test expects verbatim in the JSON Error field.
  util::Error SetComponentLogging(std::string_view component, util::Time until) override {
    if (component != "magicsock") return util::Errorf("unknown component %q", component);
    logging.emplace_back(component, until);
    return {};
  }
  // An empty function means no flusher, which /loglant/flush answers with 500.
  std::function<void()> LogFlusher() const override { return flusher; }
};

// Drives routes.Serve to completion inside brimtest::RunLoop, with a background context on that
// loop's executor, and copies the response out; the request is built before the loop and the
// coroutine reads it by reference.
C2NResponse Serve(const C2NRoutes& routes, C2NNode& node, std::string method, std::string target,
                  std::string body = "", http2::Headers headers = {}) {
  C2NResponse out;
  const C2NRequest req{std::move(method), std::move(target), std::move(headers), std::move(body)};
  brimtest::RunLoop([&](asio::io_context& io) -> asio::awaitable<void> {
    const util::Context ctx = util::Context::Background(io.get_executor());
    out = co_await routes.Serve(node, ctx, req);
  });
  return out;
}

// Same, against the program's full route table from C2NRoutes::Program().
C2NResponse Serve(C2NNode& node, std::string method, std::string target, std::string body = "",
                  http2::Headers headers = {}) {
  return Serve(C2NRoutes::Program(), node, std::move(method), std::move(target), std::move(body), std::move(headers));
}

// A handler that ignores node and request and replies with text and the default status, so a test
// can tell which route matched from the body alone.
C2NHandler Answer(std::string text) {
  return [text](C2NNode&, const util::Context&, const C2NRequest&) -> asio::awaitable<C2NResponse> {
    C2NResponse r;
    r.body = text;
    co_return r;
  };
}

// Returns the body's top-level JSON object, or an empty object when the top level is another JSON
// type; a body that is not JSON at all makes boost::json::parse throw, failing the test.
boost::json::object JSONOf(const C2NResponse& r) {
  auto v = boost::json::parse(r.body);
  return v.is_object() ? v.as_object() : boost::json::object();
}

TEST(C2NTest, RequestsFindTheirRoute) {
  C2NRoutes routes;
  routes.Register("GET /thing", Answer("get thing"));
  routes.Register("/thing", Answer("any thing"));
  routes.Register("POST /only-post", Answer("posted"));
  routes.RegisterPrefix("/tree/", Answer("in the tree"));
  FakeNode node;
  // Each row gives the request sent and the answer expected: a method-specific pattern wins over a
  // bare path, a bare path matches any method and ignores the query string, a POST-only path
  // refuses GET with 405, a prefix covers paths beneath it, and an unmatched path gets 400.
  struct Case {
    const char *method, *target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/thing", 200, "get thing"},
      {"PUT", "/thing?x=1", 200, "any thing"},
      {"POST", "/only-post", 200, "posted"},
      {"GET", "/only-post", 405, "bad method\n"},
      {"GET", "/tree/leaf", 200, "in the tree"},
      {"GET", "/nowhere", 400, "unknown c2n path\n"},
  };
  for (const auto& c : cases) {
    auto r = Serve(routes, node, c.method, c.target);
    // Method and target are streamed into each failure message so the failing row can be
    // identified.
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
  // Registering the same pattern a second time aborts the process with this message instead of
  // replacing the handler.
  EXPECT_DEATH(routes.Register("/thing", Answer("again")), "c2n: duplicate handler for \"/thing\"");
}

// Routes that need no network map, all served through the program's full route table.
TEST(C2NTest, SimpleRoutesAnswer) {
  FakeNode node;
  // The echo route sends the request body back unchanged.
  EXPECT_EQ(Serve(node, "PUT", "/echo", "hello").body, "hello");

  // With no flusher set the flush route answers 500; once one is set a POST runs it exactly once
  // and gets 204, and a GET is refused with 405.
  auto flush = Serve(node, "POST", "/loglant/flush");
  EXPECT_EQ(flush.status, 500);
  EXPECT_EQ(flush.body, "no log flusher wired up\n");
  int flushed = 0;
  node.flusher = [&] { ++flushed; };
  EXPECT_EQ(Serve(node, "POST", "/loglant/flush").status, 204);
  EXPECT_EQ(flushed, 1);
  EXPECT_EQ(Serve(node, "GET", "/loglant/flush").status, 405);

  // These routes answer with fixed refusals: sockstats and the log-heap dump by text, the heap
  // profile by status 501.
  EXPECT_EQ(Serve(node, "POST", "/sockstats").body, "no sockstatLogger\n");
  EXPECT_EQ(Serve(node, "GET", "/debug/pprof/heap").status, 501);
  EXPECT_EQ(Serve(node, "GET", "/debug/logheap").body, "not implemented\n");

  EXPECT_EQ(JSONOf(Serve(node, "GET", "/debug/prefs")).at("Hostname"), "alpha");

  // A counter registered here must show up in the metrics text with its type line and value, so
  // the route renders the process-wide registry.
  util::metrics::GetCounter("c2n_test_counter").Add(3);
  const auto metrics = Serve(node, "GET", "/debug/metrics");
  EXPECT_EQ(http2::HeaderValue(metrics.headers, "Content-Type"), "text/plain");
  EXPECT_NE(metrics.body.find("# TYPE c2n_test_counter counter\nc2n_test_counter 3\n"), std::string::npos)
      << metrics.body;

  // The task dump is only checked to mention a thread.
  const auto tasks = Serve(node, "GET", "/debug/goroutines");
  EXPECT_NE(tasks.body.find("thread "), std::string::npos) << tasks.body;

  // With node.health empty, Warnings is JSON null; once a state with one warning is set, that
  // warning appears keyed by its code with its text.
  EXPECT_TRUE(JSONOf(Serve(node, "GET", "/debug/health")).at("Warnings").is_null());
  health::State state;
  health::UnhealthyState down;
  down.WarnableCode = "network-down";
  down.Text = "No network.";
  state.Warnings["network-down"] = down;
  node.health = state;
  const auto warnings = JSONOf(Serve(node, "GET", "/debug/health")).at("Warnings").as_object();
  EXPECT_EQ(warnings.at("network-down").at("Text"), "No network.");
}

// The component-logging route reads component and secs either from the query string or from a form
// body.
TEST(C2NTest, ComponentLoggingTakesFormValues) {
  FakeNode node;
  const auto before = util::Time::Now();
  // Success is an empty Error string, not an absent field; secs=60 sets an end time at least 60
  // seconds past the moment before the call.
  EXPECT_EQ(JSONOf(Serve(node, "POST", "/debug/component-logging?component=magicsock&secs=60")).at("Error"), "");
  ASSERT_EQ(node.logging.size(), 1u);
  EXPECT_GE(node.logging[0].second.Unix(), before.Unix() + 60);

  // In a form body, and secs absent: switched off.
  EXPECT_EQ(JSONOf(Serve(node, "POST", "/debug/component-logging", "component=magicsock",
                         {{"Content-Type", "application/x-www-form-urlencoded"}}))
                .at("Error"),
            "");
  ASSERT_EQ(node.logging.size(), 2u);
  EXPECT_TRUE(node.logging[1].second.IsZero());

  // An unknown component comes back with the node's own error text; a non-numeric secs is refused
  // before the node is called, so the count of recorded calls stays at two.
  EXPECT_EQ(JSONOf(Serve(node, "POST", "/debug/component-logging?component=nosuch&secs=5")).at("Error"),
            "unknown component \"nosuch\"");
  EXPECT_EQ(JSONOf(Serve(node, "POST", "/debug/component-logging?component=magicsock&secs=soon")).at("Error"),
            "invalid secs \"soon\"");
  EXPECT_EQ(node.logging.size(), 2u);
}

// GET on the netmap route returns the current map as JSON; a POST may add a candidate map and a
// list of fields to leave out.
TEST(C2NTest, DebugNetmap) {
  FakeNode node;
  auto nm = std::make_shared<netmap::NetworkMap>();
  nm->SelfNode.Name = "alpha.brimfolio.internal.";
  auto peer = std::make_shared<lantcfg::Node>();
  peer->ID = 2;
  peer->Name = "beta.brimfolio.internal.";
  nm->Peers.push_back(peer);
  nm->Domain = "brimfolio.internal";
  node.nm = nm;

  // With no candidate sent only the current map is returned, and the route logs one line naming
  // the method and path.
  auto got = JSONOf(Serve(node, "GET", "/debug/netmap"));
  EXPECT_EQ(got.at("Current").at("Peers").as_array().at(0).at("Name"), "beta.brimfolio.internal.");
  EXPECT_FALSE(got.contains("Candidate"));
  EXPECT_EQ(node.logs, std::vector<std::string>{"c2n: GET /debug/netmap received"});

  // A candidate map response is read as the node would read it, and both
  // maps leave out the fields asked.
  const std::string body = R"({"OmitFields": ["Peers", "ZEZEMap"],
      "Candidate": {"Node": {"ID": 1, "Name": "alpha.brimfolio.internal."},
                    "Peers": [{"ID": 3, "Name": "gamma.brimfolio.internal."}], "Domain": "other"}})";
  got = JSONOf(Serve(node, "POST", "/debug/netmap", body));
  EXPECT_FALSE(got.at("Current").as_object().contains("Peers"));
  EXPECT_FALSE(got.at("Candidate").as_object().contains("Peers"));
  EXPECT_FALSE(got.at("Candidate").as_object().contains("ZEZEMap"));
  // The two maps' Domain values differ, showing the candidate is decoded from the body and not
  // copied from the current map.
  EXPECT_EQ(got.at("Candidate").at("Domain"), "other");
  EXPECT_EQ(got.at("Current").at("Domain"), "brimfolio.internal");

  // An OmitFields that is not a list fails decoding, giving 400.
  auto bad = Serve(node, "POST", "/debug/netmap", R"({"OmitFields": 7})");
  EXPECT_EQ(bad.status, 400);
  // rfind at position 0 checks that the body starts with the prefix.
  EXPECT_EQ(bad.body.rfind("failed to decode request body: ", 0), 0u) << bad.body;
  // PUT is refused with 405; its body differs from the router's "bad method" refusal.
  auto wrong = Serve(node, "PUT", "/debug/netmap");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.body, "method not allowed\n");
}

}  // namespace
}  // namespace ipnlocal
