// Nodes upload their log to the control server, which keeps it per node for
// `brimfolio-control admin logs`: a flush on request, one log identity
// across restarts, nothing from a node told to keep its log local, what a
// killed node had buffered sent at its next start, and uploads that are
// forged or malformed refused without a trace.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "control/controlclient/httpclient.h"
#include "control/controlclient/map_stream.h"
#include "support/mesh.h"
#include "util/json.h"

#include <boost/json.hpp>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testsupport;

constexpr char kCollection[] = "lanternixd.log.brimfolio.net";
// Logged once by every start of a node.
constexpr char kStartLine[] = "lxnet starting with hostname";
// Lets a node upload its log (the mesh keeps nodes' logs local by default).
const ProcessOptions kUploading{{"LX_NO_LOGS_NO_SUPPORT"}};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class Logs : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("brimfolio-logs-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    mesh_ = std::make_unique<MeshProcesses>(dir_, BRIMFOLIO_NET, BRIMFOLIO_CONTROL);
  }
  void TearDown() override {
    mesh_.reset();
    if (!HasFailure()) fs::remove_all(dir_);
  }

  Outcome RunAdmin(std::vector<std::string> args) { return mesh_->RunAdmin(std::move(args)); }
  // A restarted node comes up from its cached map before its map poll
  // reaches the control server, and only a polling node can be asked.
  void Flush(const std::string& node) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    Outcome got = RunAdmin({"c2n", node, "POST", "/loglant/flush"});
    while (got.err.find("the node is not connected") != std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(200ms);
      got = RunAdmin({"c2n", node, "POST", "/loglant/flush"});
    }
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "status 204\n");
  }
  // The node's collected log once `done` holds for it, or what there was
  // when the time ran out.
  std::string WaitForLog(const std::string& node, const std::function<bool(const std::string&)>& done,
                         std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string log;
    while (std::chrono::steady_clock::now() < deadline) {
      auto got = RunAdmin({"logs", node});
      EXPECT_EQ(got.status, 0) << got.err;
      log = got.out;
      if (done(log)) break;
      std::this_thread::sleep_for(500ms);
    }
    return log;
  }
  boost::json::value LogConfig(const std::string& node) {
    std::ifstream in(dir_ / node / "lanternixd.log.conf");
    std::stringstream text;
    text << in.rdbuf();
    auto v = util::json::Parse(text.str());
    EXPECT_TRUE(v && v->is_object()) << text.str();
    return v ? *v : boost::json::value();
  }
  std::string PrivateID(const std::string& node) {
    return std::string(LogConfig(node).as_object().at("PrivateID").as_string());
  }
  std::string PublicID(const std::string& node) {
    return std::string(LogConfig(node).as_object().at("PublicID").as_string());
  }
  std::vector<fs::path> CollectedFiles() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / "control" / "logs", ec)) out.push_back(e.path());
    return out;
  }

  fs::path dir_;
  std::unique_ptr<MeshProcesses> mesh_;
};

TEST_F(Logs, AFlushedLogReachesTheOperatorUnderOneIdentity) {
  mesh_->StartControl();
  Process& alpha = mesh_->StartNode("alpha", "alpha", {}, true, kUploading);
  Process& beta = mesh_->StartNode("beta", "beta", {});  // keeps its log local
  mesh_->WaitUp(alpha);
  mesh_->WaitUp(beta);
  ASSERT_FALSE(HasFailure());

  Flush("alpha");
  Flush("beta");
  std::string log = WaitForLog("alpha", [](const std::string& l) { return Count(l, kStartLine) == 1; });
  ASSERT_EQ(Count(log, kStartLine), 1u) << log;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    auto v = util::json::Parse(line);
    ASSERT_TRUE(v && v->is_object()) << line;
    EXPECT_TRUE(v->as_object().contains("loglant")) << line;
  }
  // Only alpha's log is kept: beta sent nothing.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(RunAdmin({"logs", "beta"}).out, "");
  EXPECT_EQ(CollectedFiles().size(), 1u);

  // A restarted node keeps its log identity: its second start is in the
  // same log.
  const std::string id = PublicID("alpha");
  mesh_->Stop(alpha, SIGINT);
  Process& again = mesh_->StartNode("alpha", "alpha", {}, true, kUploading);
  mesh_->WaitUp(again);
  EXPECT_EQ(PublicID("alpha"), id);
  Flush("alpha");
  log = WaitForLog("alpha", [](const std::string& l) { return Count(l, kStartLine) == 2; });
  EXPECT_EQ(Count(log, kStartLine), 2u) << log;
}

TEST_F(Logs, AKilledNodeSendsWhatItBufferedAtItsNextStart) {
  mesh_->StartControl();
  // Nothing listens at the first run's log target: the log stays buffered.
  ProcessOptions unreachable = kUploading;
  unreachable.env.push_back("LX_LOG_TARGET=http://127.0.0.1:1");
  Process& gamma = mesh_->StartNode("gamma", "gamma", {}, true, unreachable);
  mesh_->WaitUp(gamma);
  ASSERT_FALSE(HasFailure());
  Flush("gamma");
  std::this_thread::sleep_for(1s);
  gamma.Signal(SIGKILL);
  gamma.Wait(10s);

  // The buffer files are readable and hold the first run's lines.
  std::string buffered;
  for (const char* name : {"lanternixd.log1.txt", "lanternixd.log2.txt"}) {
    std::ifstream in(dir_ / "gamma" / name);
    std::stringstream text;
    text << in.rdbuf();
    buffered += text.str();
  }
  EXPECT_EQ(Count(buffered, kStartLine), 1u) << buffered;

  Process& again = mesh_->StartNode("gamma", "gamma", {}, true, kUploading);
  mesh_->WaitUp(again);
  Flush("gamma");
  const std::string log = WaitForLog("gamma", [](const std::string& l) { return Count(l, kStartLine) >= 2; });
  EXPECT_GE(Count(log, kStartLine), 2u) << log;
}

// One POST to the control server's port.
util::Result<controlclient::HttpResponse> Post(const std::string& url, std::string body, http2::Headers headers) {
  boost::asio::io_context io(1);
  std::optional<util::Result<controlclient::HttpResponse>> got;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        controlclient::HttpClient client;
        util::Context ctx = util::Context::Background(io.get_executor()).WithTimeout(30s);
        got = co_await client.Do(ctx, "POST", url, std::move(body), std::move(headers));
        ctx.Cancel();
      },
      boost::asio::detached);
  io.run();
  if (!got) return util::Error::New("no answer");
  return std::move(*got);
}

TEST_F(Logs, ForgedAndMalformedUploadsAreRefusedAndLeaveNoTrace) {
  mesh_->StartControl();
  Process& alpha = mesh_->StartNode("alpha", "alpha", {}, true, kUploading);
  mesh_->WaitUp(alpha);
  ASSERT_FALSE(HasFailure());

  const std::string base = mesh_->controlURL + "/c/" + kCollection + "/";
  const std::string genuine = PrivateID("alpha");
  const std::string bomb = controlclient::CompressZstd(R"([{"text":"FORGED-bomb"})" + std::string(64 << 20, ' '));
  struct Case {
    const char* name;
    std::string url, body;
    http2::Headers headers;
    int status;
    // The server answers before the body is in and closes: the client may
    // fail to send the rest instead of reading the answer.
    bool may_break = false;
  } cases[] = {
      {"forged ID", base + std::string(64, '7'), R"([{"text":"FORGED-id"}])", {}, 403},
      {"no hex", base + "not-an-id", R"([{"text":"FORGED-hex"}])", {}, 400},
      {"other collection", mesh_->controlURL + "/c/other/" + genuine, R"([{"text":"FORGED-coll"}])", {}, 404},
      {"invalid JSON", base + genuine, R"([{"text":"FORGED-json"})", {}, 400},
      {"not objects", base + genuine, R"([{"text":"FORGED-array"}, 5])", {}, 400},
      {"zstd bomb", base + genuine, bomb, {{"Content-Encoding", "zstd"}}, 413},
      {"broken zstd", base + genuine, "not zstd", {{"Content-Encoding", "zstd"}}, 400},
      {"too large", base + genuine, std::string(2 << 20, ' '), {}, 413, true},
      {"genuine", base + genuine, R"([{"text":"GENUINE"}])", {}, 200},
  };
  for (const auto& c : cases) {
    auto got = Post(c.url, c.body, c.headers);
    if (!got && c.may_break) continue;
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->status, c.status) << c.name << ": " << got->body;
  }
  const std::string log = RunAdmin({"logs", "alpha"}).out;
  EXPECT_EQ(Count(log, "\"GENUINE\""), 1u) << log;
  EXPECT_EQ(Count(log, "FORGED"), 0u) << log;
  for (const auto& f : CollectedFiles()) EXPECT_EQ(f.parent_path(), dir_ / "control" / "logs");
}

}  // namespace
