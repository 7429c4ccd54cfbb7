/*
 * Runs Logger against Collector, a loopback HTTP server that keeps every upload and answers from a
 * script. The tests check batching, compression, retry delays, link-change handling, buffering at
 * shutdown and the disable switch. LoggerTest gives each test a fresh temporary directory with its
 * own buffer file. NewConfig builds a Config whose Sleep and LocalLogf only record into sleeps_
 * and local_, so retry waits cost no time and both can be asserted. Each test starts the
 * collector, writes, waits for uploads, shuts the logger down and only then stops the collector.
 */
#include "loglant/logger.h"

#include <deque>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "control/controlclient/map_stream.h"
#include "loglant/disable.h"
#include "testing/co_assert.h"
#include "testing/loop.h"
#include "util/hostnet.h"
#include "util/json.h"

namespace loglant {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

// The first test expects the upload path to carry this ID with its 'A's in lowercase.
const std::string kPrivateID = std::string(63, 'A') + "b";

// A log collection service on loopback: it keeps every upload and answers
// each with the next scripted status (200 once the script is used up).
class Collector {
 public:
  // One received request: headers are copied in arrival order and the body is kept exactly as
  // sent.
  struct Upload {
    std::string target;
    http2::Headers headers;
    std::string body;  // as sent
    std::string Header(std::string_view name) const { return http2::HeaderValue(headers, name); }
    // The records, decompressed when needed.
    boost::json::array Records() const {
      std::string json = body;
      // A zstd body is decompressed before parsing; a body with any other Content-Encoding value
      // is parsed as it is.
      if (Header("Content-Encoding") == "zstd") json = *controlclient::DecompressZstd(body, 64 << 20);
      auto v = util::json::Parse(json);
      // On a parse failure the test fails and shows the first 200 bytes. An empty array is
      // returned, so size checks fail instead of crashing.
      EXPECT_TRUE(v && v->is_array()) << json.substr(0, 200);
      return v && v->is_array() ? v->as_array() : boost::json::array();
    }
  };
  // The reply to one upload: its status and any extra headers, such as Retry-After.
  struct Answer {
    int status;
    http2::Headers headers;
  };

  asio::awaitable<void> Start() {
    // Port 0 lets the system pick a free port; URL() reads back the port that was chosen.
    auto l = co_await util::ListenTCP(co_await asio::this_coro::executor, "127.0.0.1:0");
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    // Serve runs detached on the same executor and ends when Stop closes the listener.
    asio::co_spawn(co_await asio::this_coro::executor, Serve(), asio::detached);
  }
  // Valid only after Start has set listener_.
  std::string URL() const { return "http://" + listener_->Addr(); }
  void Stop() { listener_->Close().IgnoreError(); }

  std::vector<Upload> uploads;
  // Consumed front to back, one answer per upload; once it is empty, every upload gets 200.
  std::deque<Answer> script;

 private:
  asio::awaitable<void> Serve() {
    for (;;) {
      auto conn = co_await listener_->Accept();
      // Accept fails after Stop closes the listener, which ends the loop.
      if (!conn) co_return;
      boost::beast::flat_buffer buf;
      http::request_parser<http::string_body> parser;
      // Bodies of up to 16 MiB (16 << 20 bytes) are accepted.
      parser.body_limit(16 << 20);
      auto [ec, n] = co_await http::async_read(**conn, buf, parser, asio::as_tuple(asio::use_awaitable));
      // A request that fails to read is neither recorded nor answered.
      if (ec) continue;
      auto& req = parser.get();
      Upload u{std::string(req.target()), {}, req.body()};
      for (const auto& f : req) u.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      uploads.push_back(std::move(u));
      Answer a{200, {}};
      // For example, with the script {503, 500, 429}, uploads one to three get those statuses and
      // the fourth gets 200.
      if (!script.empty()) {
        a = script.front();
        script.pop_front();
      }
      // 11 means HTTP/1.1 in Beast's version numbering.
      http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
      for (const auto& [k, v] : a.headers) res.set(k, v);
      // The retry test expects this body to appear in the logger's local failure line.
      res.body() = a.status == 200 ? "" : "busy\n";
      // Each connection carries one request and is closed after the reply, so every upload arrives
      // on a new connection.
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(**conn, res, asio::as_tuple(asio::use_awaitable));
      (*conn)->Close().IgnoreError();
    }
  }
  // Set by Start; null before it.
  std::unique_ptr<util::Listener> listener_;
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and the test name keep concurrent test processes, and the tests here, from
    // sharing a directory.
    dir_ = fs::temp_directory_path() / ("loglant-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left by an earlier run with the same process ID and test name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    buffer_ = OpenBuffer();
  }
  void TearDown() override {
    buffer_->Close();  // Windows removes no open file
    fs::remove_all(dir_);
  }

  // The buffer file "lanternixd" inside dir_; opening it again reads what an earlier instance
  // left.
  std::shared_ptr<filch::Filch> OpenBuffer() {
    auto f = filch::Filch::New((dir_ / "lanternixd").string());
    EXPECT_TRUE(f);
    return std::shared_ptr<filch::Filch>(std::move(*f));
  }

  Config NewConfig(asio::io_context& io, const Collector& c) {
    Config cfg;
    cfg.Executor = io.get_executor();
    // This URL ends with a slash; the shutdown test uses it without one.
    cfg.BaseURL = c.URL() + "/";
    cfg.Collection = "nodes.example";
    cfg.PrivateID = kPrivateID;
    cfg.Buffer = buffer_;
    controlclient::HttpClient client;
    // Cleared so the first test can expect no User-Agent header.
    client.user_agent.clear();
    cfg.Transport = HTTPTransport(client);
    cfg.CompressLogs = true;
    // A zero delay sends each write at once; tests that need batching, or no sends, raise it.
    cfg.FlushDelay = 0ms;
    cfg.LocalLogf = util::Logf([this](std::string_view line) { local_.emplace_back(line); });
    // Records the requested delay and returns at once, so retries run back to back and sleeps_
    // lists every wait in order.
    cfg.Sleep = [this](const util::Context&, std::chrono::nanoseconds d) -> asio::awaitable<void> {
      sleeps_.push_back(d);
      co_return;
    };
    return cfg;
  }

  fs::path dir_;
  std::shared_ptr<filch::Filch> buffer_;
  std::vector<std::string> local_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

TEST_F(LoggerTest, ASmallBatchGoesPlainToTheCollection) {
  brimtest::RunLoop([&](asio::io_context& io) -> asio::awaitable<void> {
    Collector c;
    co_await c.Start();
    auto logger = Logger::New(NewConfig(io, c));
    // The "[v1] " marker is stripped from the text and becomes "v":1; the JSON object line written
    // next keeps its own members in its record.
    logger->Write("magicsock: [v1] hello\n");
    logger->Write(R"({"controltime":"now"})");
    EXPECT_TRUE(co_await brimtest::WaitUntil([&] { return !c.uploads.empty(); }));
    co_await logger->Shutdown(util::Context::Background(io.get_executor()));
    c.Stop();

    // Both lines are expected in a single upload.
    CO_ASSERT_EQ(c.uploads.size(), 1u);
    const auto& u = c.uploads[0];
    EXPECT_EQ(u.target, "/c/nodes.example/" + std::string(63, 'a') + "b");
    // A batch this small is expected without Content-Encoding, although CompressLogs is on.
    EXPECT_LT(u.body.size(), 256u);
    EXPECT_EQ(u.Header("Content-Encoding"), "");
    EXPECT_EQ(u.Header("User-Agent"), "");
    auto records = u.Records();
    CO_ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].at("text").as_string(), "magicsock: hello");
    EXPECT_EQ(records[0].at("v").as_int64(), 1);
    EXPECT_TRUE(records[0].at("loglant").as_object().contains("client_time"));
    EXPECT_EQ(records[1].at("controltime").as_string(), "now");
  });
}

TEST_F(LoggerTest, ManyRecordsGoCompressedInBatchesOfTheLimit) {
  brimtest::RunLoop([&](asio::io_context& io) -> asio::awaitable<void> {
    Collector c;
    co_await c.Start();
    auto cfg = NewConfig(io, c);
    cfg.FlushDelay = 2s;  // everything is written before the first upload
    auto logger = Logger::New(std::move(cfg));
    // Ten thousand records are more than one upload may hold, so several batches are expected.
    for (int i = 0; i < 10000; i++) logger->Write("peer " + std::to_string(i) + " is reachable over the relay");
    logger->Flush();
    size_t seen = 0;
    // seen is recounted from zero on each poll because uploads keeps growing.
    EXPECT_TRUE(co_await brimtest::WaitUntil([&] {
      seen = 0;
      for (const auto& u : c.uploads) seen += u.Records().size();
      return seen == 10000;
    }));
    co_await logger->Shutdown(util::Context::Background(io.get_executor()));
    c.Stop();

    CO_ASSERT_TRUE(c.uploads.size() >= 2u);  // more than one batch's worth
    for (const auto& u : c.uploads) {
      EXPECT_EQ(u.Header("Content-Encoding"), "zstd");
      const std::string json = *controlclient::DecompressZstd(u.body, 1 << 20);
      // Orig-Content-Length must equal the decompressed size, and no decompressed batch may exceed
      // kDefaultMaxUploadSize.
      EXPECT_EQ(u.Header("Orig-Content-Length"), std::to_string(json.size()));
      EXPECT_LE(json.size(), kDefaultMaxUploadSize);
    }
    // The last record of the last upload must be the last write, which shows that order is kept
    // across batches.
    EXPECT_EQ(c.uploads.back().Records().back().at("text").as_string(), "peer 9999 is reachable over the relay");
  });
}

TEST_F(LoggerTest, RetryAfterIsHonouredWithTheSameBatch) {
  brimtest::RunLoop([&](asio::io_context& io) -> asio::awaitable<void> {
    Collector c;
    co_await c.Start();
    // The expected waits are: 5s from the first Retry-After, the fixed 42s random delay for the
    // 500 that has none, and 300s for the 3600-second Retry-After. The fourth upload gets the
    // default 200.
    c.script = {{503, {{"Retry-After", "5"}}}, {500, {}}, {429, {{"Retry-After", "3600"}}}};
    auto cfg = NewConfig(io, c);
    cfg.RandomRetryDelay = [] { return std::chrono::nanoseconds(42s); };
    auto logger = Logger::New(std::move(cfg));
    logger->Write("first");
    EXPECT_TRUE(co_await brimtest::WaitUntil([&] { return c.uploads.size() == 4; }));
    co_await logger->Shutdown(util::Context::Background(io.get_executor()));
    c.Stop();

    CO_ASSERT_EQ(c.uploads.size(), 4u);
    // Every retry resends the same body rather than a new batch.
    for (const auto& u : c.uploads) EXPECT_EQ(u.body, c.uploads[0].body);
    EXPECT_EQ(sleeps_, (std::vector<std::chrono::nanoseconds>{5s, 42s, 300s}));
    CO_ASSERT_TRUE(local_.size() >= 2u);
    EXPECT_EQ(local_[0].rfind("loglant: upload: log upload of ", 0), 0u) << local_[0];
    EXPECT_NE(local_[0].find("not-compressed failed 503: busy"), std::string::npos) << local_[0];
    // After the failures, the last local line reports the success together with the failure count.
    EXPECT_EQ(local_.back().rfind("loglant: upload succeeded after 3 failures and ", 0), 0u) << local_.back();
  });
}

TEST_F(LoggerTest, WhileTheNetworkIsDownALinkChangeResumesUploads) {
  brimtest::RunLoop([&](asio::io_context& io) -> asio::awaitable<void> {
    Collector c;
    co_await c.Start();
    // Only the first upload fails; the retry after the link comes back gets 200.
    c.script = {{500, {}}};
    auto cfg = NewConfig(io, c);
    // A default State has no link up, so the logger is expected to report the internet as down.
    auto link = std::make_shared<netmon::State>();  // every link down
    // The lambda reads *link on each call, so the logger sees the changes made below.
    cfg.LinkState = [link] { return *link; };
    auto logger = Logger::New(std::move(cfg));
    logger->Write("first");
    auto logged = [&](const std::string& line) { return std::find(local_.begin(), local_.end(), line) != local_.end(); };
    EXPECT_TRUE(co_await brimtest::WaitUntil([&] { return logged("loglant: internet down; waiting"); }));

    // A change that leaves the link down must be reported but must not start an upload.
    link->DefaultRouteInterface = "eth0";  // changed, still down
    logger->OnLinkChange();
    EXPECT_TRUE(co_await brimtest::WaitUntil([&] { return logged("loglant: network changed, but is not up"); }));
    // With IPv4 up, OnLinkChange is expected to start the retry within the 2s WaitUntil.
    link->HaveV4 = true;
    logger->OnLinkChange();
    // Long before the periodic look would have seen it.
    EXPECT_TRUE(co_await brimtest::WaitUntil([&] { return c.uploads.size() == 2; }, 2s));
    EXPECT_TRUE(logged("loglant: internet back up"));
    // The wait was for the link, so no retry delay through Sleep is expected.
    EXPECT_TRUE(sleeps_.empty());  // no retry delay while the network was down
    co_await logger->Shutdown(util::Context::Background(io.get_executor()));
    c.Stop();
  });
}

TEST_F(LoggerTest, WhatCannotBeSentAtShutdownStaysBuffered) {
  brimtest::RunLoop([&](asio::io_context& io) -> asio::awaitable<void> {
    Collector c;
    co_await c.Start();
    // The URL is taken while the collector listens; the listener is then closed, so uploads to
    // that address fail.
    const std::string url = c.URL();
    c.Stop();  // nobody answers
    auto cfg = NewConfig(io, c);
    cfg.BaseURL = url;
    // An hour's delay keeps the line unsent until Shutdown tries to send it.
    cfg.FlushDelay = 1h;
    auto logger = Logger::New(std::move(cfg));
    logger->Write("keep me");
    // The 5s timeout bounds Shutdown's attempt to upload to the closed address.
    co_await logger->Shutdown(util::Context::Background(io.get_executor()).WithTimeout(5s));
    // Closed and reopened to read the file the way the next process would.
    buffer_->Close();
    auto next_run = OpenBuffer();
    auto line = next_run->TryReadLine();
    // Both the read and the optional line must be present.
    CO_ASSERT_TRUE(line && *line);
    EXPECT_NE((*line)->find("\"text\":\"keep me\""), std::string::npos) << **line;
  });
}

// Last: the switch is for the whole process.
TEST_F(LoggerTest, DisabledBuffersAndSendsNothing) {
  brimtest::RunLoop([&](asio::io_context& io) -> asio::awaitable<void> {
    Collector c;
    co_await c.Start();
    auto logger = Logger::New(NewConfig(io, c));
    // Disable is called after New, so the logger that already exists is also expected to stop
    // buffering and sending.
    Disable();
    logger->Write("secret");
    logger->Flush();
    // Gives the logger time to upload if it were going to.
    co_await brimtest::Sleep(50ms);
    co_await logger->Shutdown(util::Context::Background(io.get_executor()));
    c.Stop();
    EXPECT_TRUE(c.uploads.empty());
    // Nothing written may reach the buffer file.
    EXPECT_EQ(buffer_->stats().StoredBytes, 0u);
  });
}

}  // namespace
}  // namespace loglant
