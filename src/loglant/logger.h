// The log uploader: every line the node logs becomes a JSON record in the
// durable buffer, and one task on the node's loop sends the buffered
// records in batches to the log collection service, retrying until they are
// taken.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "control/controlclient/httpclient.h"
#include "loglant/filch/filch.h"
#include "loglant/record.h"
#include "net/netmon/monitor.h"
#include "util/context.h"
#include "util/event.h"
#include "util/logger.h"
#include "util/time.h"

namespace loglant {

namespace asio = boost::asio;

inline constexpr size_t kDefaultMaxUploadSize = 256 << 10;

// Sends one upload: a POST of `body` with `headers` to `url`.
using TransportFunc = std::function<asio::awaitable<util::Result<controlclient::HttpResponse>>(
    const util::Context& ctx, const std::string& url, std::string body, http2::Headers headers)>;

// A transport that sends nothing and answers every upload with 200, so that
// batches are consumed without leaving the machine.
TransportFunc DiscardingTransport();
// Uploads over HTTP(S) with `client`.
TransportFunc HTTPTransport(controlclient::HttpClient client);

struct Config {
  asio::any_io_executor Executor;
  std::string BaseURL;     // "https://host"; the upload goes to BaseURL/c/Collection/PrivateID
  std::string Collection;
  std::string PrivateID;   // 64 hex digits
  std::shared_ptr<filch::Filch> Buffer;  // required
  TransportFunc Transport;                   // required
  bool CompressLogs = false;
  size_t MaxUploadSize = 0;  // 0: kDefaultMaxUploadSize
  // How long after a line the upload starts; 0 or less: at once.
  std::chrono::milliseconds FlushDelay{2000};
  bool IncludeProcID = false;
  bool IncludeProcSequence = false;
  // Lines up to EchoLevel are copied here as they are written; none: no copy.
  util::Logf Echo;
  int EchoLevel = 0;
  // The uploader's own complaints; never the uploader itself.
  util::Logf LocalLogf;
  // The host's links now; empty: always up. While they are down, an upload
  // waits for OnLinkChange (or looks again every few seconds).
  std::function<netmon::State()> LinkState;
  // Changes of the process counters since the last call; empty: none.
  std::function<std::string()> MetricsDelta;
  std::function<util::Time()> Now;  // empty: util::Time::Now
  // Waits between attempts and while the network is down; empty: a timer.
  std::function<asio::awaitable<void>(const util::Context&, std::chrono::nanoseconds)> Sleep;
  // Random waits between attempts after an answer without "Retry-After";
  // empty: uniform between 30 and 60 seconds.
  std::function<std::chrono::nanoseconds()> RandomRetryDelay;
};

class Logger : public std::enable_shared_from_this<Logger> {
 public:
  // Starts the upload task on the executor.
  static std::shared_ptr<Logger> New(Config config);
  ~Logger();

  // The node's logging sink: one line, from any thread.
  void Write(std::string_view line);
  // Starts an upload now.
  void Flush();
  // Ends the upload task after a last attempt to send what is buffered;
  // what cannot be sent before `ctx` ends stays in the buffer. Returns once
  // the task has ended.
  asio::awaitable<void> Shutdown(util::Context ctx);

  const std::string& UploadURL() const { return url_; }

  // Told that the host's network changed: an upload waiting for the
  // network looks again at once (on the loop).
  void OnLinkChange();

 private:
  explicit Logger(Config config);
  void ScheduleFlush();
  asio::awaitable<void> UploadLoop();
  // Records read from the buffer, committed there once sent.
  struct Batch {
    std::string body;                // the JSON array
    std::vector<std::string> lines;  // its records
    bool read_failed = false;
  };
  Batch NextBatch();
  // Sends `batch` until it is taken, uploading is disabled or shut down.
  // True when it was taken.
  asio::awaitable<bool> Upload(const Batch& batch);
  asio::awaitable<void> WaitForNetwork();
  asio::awaitable<void> Sleep(std::chrono::nanoseconds d);
  RecordMeta Meta();

  Config cfg_;
  std::string url_;
  size_t max_upload_;
  uint32_t proc_id_ = 0;

  std::mutex write_mu_;
  uint64_t proc_seq_ = 0;

  std::atomic<bool> flush_scheduled_{false};
  asio::steady_timer flush_timer_;
  util::Event wake_;
  util::Event done_;
  util::Event link_changed_;
  bool running_ = false;
  bool shutting_down_ = false;
  util::Context upload_ctx_;  // ends when the shutdown's time is up
  util::Context wait_ctx_;    // ends when the shutdown starts
  bool explained_raw_ = false;
  std::string last_error_;
  int failures_ = 0;
  util::Time first_failure_;
};

}  // namespace loglant
