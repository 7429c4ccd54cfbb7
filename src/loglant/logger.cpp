/*
 * Turns each written line into a JSON record in the Filch buffer, and runs one coroutine on the
 * executor that reads records back into batches, POSTs them through the configured transport and
 * commits them in the buffer once a 200 answer arrives. Write may run on any thread and touches
 * the buffer only under write_mu_ before scheduling a wake-up; the rest runs on the executor. A
 * failed upload is retried after a Retry-After wait, a random wait or the network coming back.
 * Shutdown cuts the waits short, allows a last attempt and waits for done_.
 */
#include "loglant/logger.h"

#include <algorithm>
#include <cctype>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <openssl/rand.h>

#include "control/controlclient/backoff.h"
#include "control/controlclient/map_stream.h"
#include "loglant/disable.h"
#include "util/format.h"
#include "util/strings.h"

namespace loglant {

namespace {

using namespace std::chrono_literals;

constexpr auto kAttemptTimeout = 45s;
constexpr auto kMaxRetryAfter = 300s;
constexpr auto kLinkPollInterval = 5s;
// Batches this small are sent as they are.
constexpr size_t kCompressAbove = 256;
// Compression must save more than this to be used.
constexpr size_t kMinCompressionGain = 64;

// The wait a "Retry-After" in seconds asks for, at most kMaxRetryAfter.
std::optional<std::chrono::nanoseconds> RetryAfter(const http2::Headers& headers) {
  // Only the seconds form is accepted, and at most 9 digits, so stol cannot overflow; a date or
  // "12s" gives nothing. "120" waits 120 s, and "600" is capped to 300 s.
  const std::string v(util::TrimSpace(http2::HeaderValue(headers, "Retry-After")));
  if (v.empty() || v.size() > 9 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::min<std::chrono::nanoseconds>(std::chrono::seconds(std::stol(v)), kMaxRetryAfter);
}

std::chrono::nanoseconds RandomRetry() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::chrono::nanoseconds(std::uniform_int_distribution<int64_t>(30'000'000'000, 60'000'000'000)(rng));
}

}  // namespace

TransportFunc DiscardingTransport() {
  return [](const util::Context&, const std::string&, std::string,
            http2::Headers) -> asio::awaitable<util::Result<controlclient::HttpResponse>> {
    controlclient::HttpResponse res;
    res.status = 200;
    res.reason = "OK";
    co_return res;
  };
}

TransportFunc HTTPTransport(controlclient::HttpClient client) {
  return [client](const util::Context& ctx, const std::string& url, std::string body, http2::Headers headers) {
    return client.Do(ctx, "POST", url, std::move(body), std::move(headers), 64 << 10);
  };
}

std::shared_ptr<Logger> Logger::New(Config config) {
  std::shared_ptr<Logger> l(new Logger(std::move(config)));
  l->running_ = true;
  asio::co_spawn(l->cfg_.Executor, [l]() -> asio::awaitable<void> { co_await l->UploadLoop(); }, asio::detached);
  return l;
}

Logger::Logger(Config config)
    : cfg_(std::move(config)),
      max_upload_(cfg_.MaxUploadSize ? cfg_.MaxUploadSize : kDefaultMaxUploadSize),
      flush_timer_(cfg_.Executor),
      wake_(cfg_.Executor),
      done_(cfg_.Executor),
      link_changed_(cfg_.Executor),
      upload_ctx_(util::Context::Background(cfg_.Executor).WithCancel()),
      wait_ctx_(upload_ctx_.WithCancel()) {
  std::string base = cfg_.BaseURL;
  while (base.ends_with('/')) base.pop_back();
  std::string id = cfg_.PrivateID;
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
  url_ = base + "/c/" + cfg_.Collection + "/" + id;
  if (cfg_.IncludeProcID) {
    RAND_bytes(reinterpret_cast<uint8_t*>(&proc_id_), sizeof proc_id_);
    // When a process ID is wanted, a zero draw is replaced, so the ID sent is nonzero.
    if (proc_id_ == 0) proc_id_ = 7;
  }
  if (!cfg_.Now) cfg_.Now = util::Time::Now;
  if (!cfg_.RandomRetryDelay) cfg_.RandomRetryDelay = RandomRetry;
}

Logger::~Logger() { upload_ctx_.Cancel(); }

RecordMeta Logger::Meta() {
  RecordMeta m;
  m.ClientTime = cfg_.Now();
  m.ProcID = proc_id_;
  // Runs under write_mu_, so sequence numbers rise in the order the records enter the buffer.
  if (cfg_.IncludeProcSequence) m.ProcSeq = ++proc_seq_;
  if (cfg_.MetricsDelta) m.Metrics = cfg_.MetricsDelta();
  return m;
}

void Logger::Write(std::string_view in) {
  std::string line(in);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  if (line.empty()) return;
  // Lines starting with '{' get level 0 without TakeLevel; the level decides echoing and goes into
  // the record.
  const int level = line[0] != '{' ? TakeLevel(line) : 0;
  if (cfg_.Echo.enabled() && level <= cfg_.EchoLevel) cfg_.Echo.Line(line);
  {
    std::lock_guard lock(write_mu_);
    // The echo above happens even when uploading is disabled; only the buffering stops.
    if (Disabled()) return;
    // A record must also fit a line of the buffer, or the buffer refuses it.
    const size_t limit = std::min(max_upload_, filch::kMaxLineSize - 1);
    if (auto err = cfg_.Buffer->Write(EncodeRecord(line, level, Meta(), limit)))
      cfg_.LocalLogf("loglant: buffering a line: %v", err);
  }
  ScheduleFlush();
}

void Logger::ScheduleFlush() {
  // Only the first line since the last flush schedules one; later lines ride on it until the
  // timer's handler clears the flag.
  if (flush_scheduled_.exchange(true)) return;
  asio::post(cfg_.Executor, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    if (self->cfg_.FlushDelay <= std::chrono::milliseconds::zero()) {
      self->flush_scheduled_ = false;
      self->wake_.Set();
      return;
    }
    self->flush_timer_.expires_after(self->cfg_.FlushDelay);
    // The error code is ignored, so a timer cancelled by Shutdown still wakes the loop.
    self->flush_timer_.async_wait([weak](boost::system::error_code) {
      if (auto self = weak.lock()) {
        self->flush_scheduled_ = false;
        self->wake_.Set();
      }
    });
  });
}

void Logger::Flush() {
  asio::post(cfg_.Executor, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->wake_.Set();
  });
}

Logger::Batch Logger::NextBatch() {
  Batch b;
  if (Disabled()) return b;
  b.body = "[";
  auto add = [&](std::string record) {
    // The 2 leaves room for a comma and the closing bracket. A record that would pass max_upload_
    // is refused unless the batch is empty, so one oversized record still goes alone. With a limit
    // of 100 and a 90-byte body, a 9-byte record gives 101 and is refused.
    if (!b.lines.empty() && b.body.size() + record.size() + 2 > max_upload_) return false;
    if (!b.lines.empty()) b.body += ',';
    b.body += record;
    b.lines.push_back(std::move(record));
    return true;
  };
  while (b.body.size() < max_upload_) {
    auto line = cfg_.Buffer->TryReadLine();
    if (!line) {
      // The read error is itself sent as a record; read_failed makes the loop wait for a wake-up
      // after sending instead of reading again at once.
      add(EncodeError("reading ringbuffer: " + line.error().Message()));
      b.read_failed = true;
      break;
    }
    if (!*line) break;
    std::string record = **line;
    if (record.empty()) continue;
    if (!IsJSONObject(record)) {
      // Not written by this uploader: probably from an earlier run of the
      // program. Sent as text, without a client time that could be old.
      if (!std::exchange(explained_raw_, true)) {
        cfg_.LocalLogf("RAW-STDERR: ***");
        cfg_.LocalLogf("RAW-STDERR: *** Lines prefixed with RAW-STDERR below bypassed the log uploader and "
                       "probably come from a previous run of the program");
        cfg_.LocalLogf("RAW-STDERR: ***");
      }
      cfg_.LocalLogf("RAW-STDERR: %s", record);
      record = EncodeText(record, 0, RecordMeta{});
    }
    if (!add(std::move(record))) {
      // The raw line goes back, not the encoded record, so a line not in JSON is encoded afresh
      // next time.
      cfg_.Buffer->Unread(std::move(**line));  // the next batch's first
      break;
    }
  }
  if (b.lines.empty()) return Batch{};
  b.body += ']';
  return b;
}

asio::awaitable<void> Logger::UploadLoop() {
  auto self = shared_from_this();
  for (;;) {
    Batch batch = NextBatch();
    if (batch.lines.empty()) {
      // With nothing to send, the loop ends when shutting down or past the deadline; otherwise it
      // sleeps until a line, Flush or Shutdown sets wake_.
      if (shutting_down_ || upload_ctx_.Done()) break;
      co_await wake_.Wait(&wait_ctx_);
      continue;
    }
    if (co_await Upload(batch)) {
      // Commit lets the buffer empty the file the batch came from; a failed batch is not
      // committed.
      cfg_.Buffer->Commit();
    } else if (shutting_down_) {
      break;  // the batch stays in the buffer for the next run of the program
    }
    if (batch.read_failed && !shutting_down_) co_await wake_.Wait(&wait_ctx_);
  }
  running_ = false;
  done_.Set();
}

asio::awaitable<bool> Logger::Upload(const Batch& batch) {
  std::string body = batch.body;
  http2::Headers headers{{"Content-Type", "application/json"}};
  bool compressed = false;
  if (cfg_.CompressLogs && body.size() > kCompressAbove) {
    std::string z = controlclient::CompressZstd(body);
    // A 1000-byte body is sent compressed when zstd gives 900 bytes, but not when it gives 950.
    if (!z.empty() && body.size() > z.size() + kMinCompressionGain) {
      headers.emplace_back("Content-Encoding", "zstd");
      headers.emplace_back("Orig-Content-Length", std::to_string(body.size()));
      body = std::move(z);
      compressed = true;
    }
  }
  const char* how = compressed ? "compressed" : "not-compressed";
  // `last` starts true during shutdown, which allows a single attempt.
  for (bool last = shutting_down_;;) {
    // Each attempt gets 45 s and derives from upload_ctx_, so the shutdown deadline aborts it as
    // well.
    util::Context attempt = upload_ctx_.WithTimeout(kAttemptTimeout);
    auto res = co_await cfg_.Transport(attempt, url_, body, headers);
    attempt.Cancel();
    util::Error err;
    std::optional<std::chrono::nanoseconds> retry_after;
    if (!res) {
      err = util::Errorf("log upload of %d bytes %s failed: %v", body.size(), how, res.error());
    } else if (res->status != 200) {
      err = util::Errorf("log upload of %d bytes %s failed %d: %s", body.size(), how, res->status,
                         util::TrimSpace(std::string_view(res->body).substr(0, 1024)));
      retry_after = RetryAfter(res->headers);
    }
    if (!err) {
      if (failures_ > 0)
        cfg_.LocalLogf("loglant: upload succeeded after %d failures and %v", failures_,
                       std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.Now().Sub(first_failure_)));
      failures_ = 0;
      last_error_.clear();
      co_return true;
    }
    if (failures_++ == 0) first_failure_ = cfg_.Now();
    // Consecutive identical errors are logged once.
    if (err.Message() != last_error_) {
      last_error_ = err.Message();
      cfg_.LocalLogf("loglant: upload: %v", err);
    }
    // Gives up when disabled, past the shutdown deadline, or after the final attempt.
    if (Disabled() || upload_ctx_.Done() || last) co_return false;
    if (cfg_.LinkState && !cfg_.LinkState().AnyInterfaceUp()) {
      co_await WaitForNetwork();
    } else {
      // Retry-After comes only from a non-200 answer; a transport error uses the random delay.
      // Both waits use wait_ctx_, which Shutdown cancels.
      co_await Sleep(retry_after.value_or(cfg_.RandomRetryDelay()));
    }
    // Shut down meanwhile: one more attempt, then the batch goes back.
    if (shutting_down_) last = true;
  }
}

asio::awaitable<void> Logger::WaitForNetwork() {
  cfg_.LocalLogf("loglant: internet down; waiting");
  std::string seen = cfg_.LinkState().String();
  // Wakes on OnLinkChange or every 5 s, logs only changes of state, and returns when an interface
  // is up or the shutdown starts.
  while (!wait_ctx_.Done()) {
    util::Context wait = wait_ctx_.WithTimeout(kLinkPollInterval);
    co_await link_changed_.Wait(&wait);
    wait.Cancel();
    const netmon::State now = cfg_.LinkState();
    if (now.AnyInterfaceUp()) {
      cfg_.LocalLogf("loglant: internet back up");
      co_return;
    }
    if (now.String() != seen) {
      seen = now.String();
      cfg_.LocalLogf("loglant: network changed, but is not up");
    }
  }
}

void Logger::OnLinkChange() { link_changed_.Set(); }

asio::awaitable<void> Logger::Sleep(std::chrono::nanoseconds d) {
  if (cfg_.Sleep) {
    co_await cfg_.Sleep(wait_ctx_, d);
  } else {
    co_await controlclient::SleepCtx(wait_ctx_, d);
  }
}

asio::awaitable<void> Logger::Shutdown(util::Context ctx) {
  if (shutting_down_) co_return;
  shutting_down_ = true;
  flush_timer_.cancel();
  // Time is up: the attempt under way is abandoned.
  auto reg = ctx.OnDone([c = upload_ctx_] { c.Cancel(); });
  // Cancelling wait_ctx_ cuts a sleep or network wait short; setting wake_ rouses an idle loop so
  // that it sees shutting_down_ and ends.
  wait_ctx_.Cancel();
  wake_.Set();
  // `reg` stays registered until the task ends, so the deadline can still abort the last attempt.
  if (running_) co_await done_.Wait();
}

}  // namespace loglant
