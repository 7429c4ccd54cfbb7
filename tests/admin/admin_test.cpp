// `brimfolio-control admin` against a running control server on loopback:
// the node list, control-to-node requests answered by real nodes, with
// their refusals, and removal; the admin file that lets a command in is its owner's alone.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "support/mesh.h"
#include "util/json.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testsupport;

// Each test gets a directory named after the process ID and a MeshProcesses that runs the binaries
// in it. The directory is emptied first, so leftovers from an earlier run cannot interfere.
class Admin : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("brimfolio-admin-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    mesh_ = std::make_unique<MeshProcesses>(dir_, BRIMFOLIO_NET, BRIMFOLIO_CONTROL);
  }
  void TearDown() override {
    // The processes are stopped before their directory is removed. After a failure the directory
    // is kept so it can be inspected.
    mesh_.reset();
    if (!HasFailure()) fs::remove_all(dir_);
  }

  Outcome RunAdmin(std::vector<std::string> args) { return mesh_->RunAdmin(std::move(args)); }

  fs::path dir_;
  std::unique_ptr<MeshProcesses> mesh_;
};

TEST_F(Admin, ListsNodesAndCarriesRequestsToThem) {
  mesh_->StartControl();
  Process& alpha = mesh_->StartNode("alpha", "alpha", {});
  Process& beta = mesh_->StartNode("beta", "beta", {});
  mesh_->WaitUp(alpha);
  mesh_->WaitUp(beta);
  // Stops here if a node never came up, because every check below needs both nodes online.
  ASSERT_FALSE(HasFailure());

  struct stat st {};
  ASSERT_EQ(stat((dir_ / "control" / "admin.json").c_str(), &st), 0);
  // The admin file holds the token, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto nodes = RunAdmin({"nodes"});
  ASSERT_EQ(nodes.status, 0) << nodes.err;
  auto list = util::json::Parse(nodes.out);
  ASSERT_TRUE(list && list->is_object()) << nodes.out;
  const auto& arr = list->as_object().at("nodes").as_array();
  std::set<std::string> online;
  // Only nodes reported online are collected; using a set makes the comparison independent of list
  // order.
  for (const auto& n : arr) {
    if (n.at("online") == true) online.insert(std::string(n.at("hostname").as_string()));
  }
  EXPECT_EQ(online, (std::set<std::string>{"alpha", "beta"})) << nodes.out;

  // The reply body goes to standard output unchanged, and the HTTP status goes to standard error.
  auto echo = RunAdmin({"c2n", "alpha", "POST", "/echo", "hello"});
  EXPECT_EQ(echo.status, 0) << echo.err;
  EXPECT_EQ(echo.out, "hello");
  EXPECT_EQ(echo.err, "status 200\n");

  // By DNS name and by ID as well; the map lists the peer, the metrics
  // carry the magic socket's and the control client's counters.
  auto netmap = RunAdmin({"c2n", "beta.brimfolio.internal", "GET", "/debug/netmap"});
  ASSERT_EQ(netmap.status, 0) << netmap.err;
  EXPECT_NE(netmap.out.find("alpha.brimfolio.internal."), std::string::npos) << netmap.out;
  // A bare number addresses a node by ID.
  auto metrics = RunAdmin({"c2n", "1", "GET", "/debug/metrics"});
  ASSERT_EQ(metrics.status, 0) << metrics.err;
  EXPECT_NE(metrics.out.find("\nmagicsock_"), std::string::npos) << metrics.out;
  EXPECT_NE(metrics.out.find("\ncontrolclient_"), std::string::npos) << metrics.out;

  struct Refusal {
    std::vector<std::string> args;
    const char *out, *err;
  } refusals[] = {
      {{"c2n", "alpha", "GET", "/no/such/path"}, "unknown c2n path\n", "status 400\n"},
      {{"c2n", "alpha", "GET", "/loglant/flush"}, "bad method\n", "status 405\n"},
      {{"c2n", "gamma", "GET", "/echo"}, "", "no node \"gamma\""},
  };
  // Each refusal exits with status 1. Any body appears on standard output, and the status or error
  // on standard error. The path is printed with each failure to tell the cases apart.
  for (const auto& r : refusals) {
    auto got = RunAdmin(r.args);
    EXPECT_EQ(got.status, 1) << r.args[3];
    EXPECT_EQ(got.out, r.out) << r.args[3];
    EXPECT_NE(got.err.find(r.err), std::string::npos) << got.err;
  }

  // A node that is gone: a clear error, soon.
  mesh_->Stop(beta, SIGTERM);
  // The node is stopped but not removed, so the server still knows it and reports it as not
  // connected.
  auto offline = RunAdmin({"c2n", "beta", "GET", "/echo"});
  EXPECT_EQ(offline.status, 1);
  EXPECT_NE(offline.err.find("node beta.brimfolio.internal: the node is not connected"), std::string::npos)
      << offline.err;

  // Removed, it is gone from the list; a second removal finds nothing.
  auto removed = RunAdmin({"remove", "beta"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  // rfind at position 0 checks only that the output starts with the prefix; the ID that follows it
  // is not checked.
  EXPECT_EQ(removed.out.rfind("removed node ", 0), 0u) << removed.out;
  EXPECT_TRUE(removed.out.ends_with(" (beta.brimfolio.internal)\n")) << removed.out;
  auto after = RunAdmin({"nodes"});
  // Searching for the quoted name matches a hostname value exactly, not "beta" inside a longer DNS
  // name.
  EXPECT_EQ(after.out.find("\"beta\""), std::string::npos) << after.out;
  EXPECT_NE(after.out.find("\"alpha\""), std::string::npos) << after.out;
  // Removing a node that no longer exists fails with status 1.
  auto again = RunAdmin({"remove", "beta"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("no node \"beta\""), std::string::npos) << again.err;

  // Without the token the admin port refuses.
  auto text = std::ifstream(dir_ / "control" / "admin.json");
  std::string json((std::istreambuf_iterator<char>(text)), {});
  auto file = util::json::Parse(json);
  ASSERT_TRUE(file && file->is_object());
  // The file is rewritten with the same address but a wrong token, so the 403 can come only from
  // the token.
  std::ofstream(dir_ / "control" / "admin.json")
      << R"({"addr": ")" << std::string(file->as_object().at("addr").as_string()) << R"(", "token": "guess"})";
  auto refused = RunAdmin({"nodes"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("403"), std::string::npos) << refused.err;
}

// Runs the control binary directly, with no server started, so the state directory under dir_ is
// never created.
TEST_F(Admin, BadCommandLinesExit2AndNoServerExits1) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;
  } cases[] = {
      {{"admin", "nodes"}, 2, "-state-dir is required"},
      {{"admin", "--state-dir", (dir_ / "x").string()}, 2, "a command is required"},
      {{"admin", "--state-dir", (dir_ / "x").string(), "frobnicate"}, 2, "unknown command \"frobnicate\""},
      {{"admin", "--state-dir", (dir_ / "x").string(), "c2n", "alpha"}, 2, "unknown command \"c2n\""},
      {{"admin", "--state-dir", (dir_ / "x").string(), "remove"}, 2, "unknown command \"remove\""},
      {{"admin", "--state-dir", (dir_ / "x").string(), "nodes"}, 1, "no running control server found"},
  };
  // Usage errors exit with status 2, and "c2n" or "remove" without their arguments count as
  // unknown commands. "nodes" with no server behind the state directory exits with status 1. Each
  // run gets 10 seconds.
  for (const auto& c : cases) {
    auto got = RunToEnd(BRIMFOLIO_CONTROL, c.args, {}, 10s);
    EXPECT_EQ(got.status, c.status) << c.err;
    EXPECT_NE(got.err.find(c.err), std::string::npos) << got.err;
  }
}

}  // namespace
