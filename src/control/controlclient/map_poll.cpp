// Map requests: the streamed long poll and the one-shot update.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "control/controlclient/backoff.h"
#include "control/controlclient/direct.h"
#include "control/controlclient/errors.h"
#include "control/controlclient/map_stream.h"
#include "control/controlclient/metrics.h"
#include "types/netmap/capability.h"
#include "util/eventbus/eventbus.h"
#include "util/format.h"
#include "util/json.h"
#include "util/jsoncodec/jsoncodec.h"
#include "util/panic.h"
#include "util/strings.h"

namespace controlclient {

namespace {

using namespace std::chrono;
// The most time allowed without a message from the server while the poll waits for data.
constexpr auto kWatchdogTimeout = seconds(120);

// Cancels a poll that hears nothing from the server for too long.
class Watchdog {
 public:
  Watchdog(asio::any_io_executor ex, util::Context request, util::Logf logf)
      : timer_(ex), request_(std::move(request)), logf_(std::move(logf)) {}
  // Reset sets the first deadline before Run starts waiting. Run holds a shared_ptr, so the
  // Watchdog lives until its loop ends.
  static void Start(std::shared_ptr<Watchdog> w) {
    w->Reset();
    auto ex = w->timer_.get_executor();
    asio::co_spawn(ex, Run(std::move(w)), asio::detached);
  }
  // Re-arming the timer aborts the pending wait, and Run then waits again on the new deadline.
  void Reset() {
    deadline_ = steady_clock::now() + kWatchdogTimeout;
    timer_.expires_at(deadline_);
  }
  // While a message is being handled.
  void Pause() {
    // An unreachable deadline, so a slow handler is never taken for a silent server.
    deadline_ = steady_clock::time_point::max();
    timer_.expires_at(deadline_);
  }
  void Stop() {
    stopped_ = true;
    // The cancelled wait wakes Run, which sees stopped_ and leaves its loop.
    timer_.cancel();
  }

 private:
  static asio::awaitable<void> Run(std::shared_ptr<Watchdog> w) {
    while (!w->stopped_) {
      auto [ec] = co_await w->timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (w->stopped_) break;
      // Only a wait that ran out without being aborted, and whose deadline has passed, cancels the
      // request. It cancels the request context, not the caller's.
      if (!ec && steady_clock::now() >= w->deadline_) {
        w->logf_("map response long-poll timed out!");
        w->request_.Cancel();
        co_return;
      }
    }
    w->logf_("[v1] netmap: watchdog stopped");
  }

  asio::steady_timer timer_;
  util::Context request_;
  util::Logf logf_;
  steady_clock::time_point deadline_;
  bool stopped_ = false;
};

// The shared_ptr keeps the Direct alive until the detached ping finishes. `answer` is the member
// to call.
asio::awaitable<void> RunPing(std::shared_ptr<Direct> self, lantcfg::PingRequest ping,
                              asio::awaitable<void> (Direct::*answer)(lantcfg::PingRequest)) {
  co_await ((*self).*answer)(std::move(ping));
}

// The debug callback holds only a weak reference, so a live map session does not keep the Direct
// alive. A Direct that is already gone yields ErrClosed.
asio::awaitable<util::Error> RunDebug(std::weak_ptr<Direct> weak, util::Context ctx, lantcfg::Debug debug) {
  auto self = weak.lock();
  if (!self) co_return util::ErrClosed();
  co_return co_await self->HandleDebugMessage(ctx, std::move(debug));
}

// Formats the list as "[addr(type) addr(type)]" for the log line.
std::string EndpointsText(const std::vector<lantcfg::Endpoint>& eps) {
  std::string out = "[";
  for (const auto& e : eps) {
    if (out.size() > 1) out += " ";
    out += e.Addr.String() + "(" + ToString(e.Type) + ")";
  }
  return out + "]";
}

// "true" and "false" as a JSON value of a capability, else nothing.
std::optional<bool> JsonBool(std::string_view raw) {
  if (raw == "true") return true;
  if (raw == "false") return false;
  return std::nullopt;
}

}  // namespace

// A streamed long poll, handled by a session from new_session.
asio::awaitable<util::Error> Direct::PollNetMap(const util::Context& ctx, NewMapSession new_session) {
  co_return co_await SendMapRequest(ctx, true, std::move(new_session));
}

// Not streamed: returns after the session has handled the first message.
asio::awaitable<util::Error> Direct::FetchNetMap(const util::Context& ctx, NewMapSession new_session) {
  co_return co_await SendMapRequest(ctx, false, std::move(new_session));
}

// No session, so the server is told to omit peers and the answer body is only drained.
asio::awaitable<util::Error> Direct::SendUpdate(const util::Context& ctx) {
  co_return co_await SendMapRequest(ctx, false, NewMapSession());
}

asio::awaitable<util::Error> Direct::SendMapRequest(const util::Context& ctx, bool streaming,
                                                    NewMapSession new_session) {
  // A stream has to be handed to some session, so streaming without one panics.
  if (streaming && !new_session) util::Panic("cannot use streaming map request without a map session");
  CountMetric("controlclient_map_requests");
  CountMetric(streaming ? "controlclient_map_requests_poll" : "controlclient_map_requests_lite");
  util::metrics::Counter& requests_active = util::metrics::GetGauge("controlclient_map_requests_active");
  requests_active.Add();
  // Drops the active-requests gauge again on every return path, errors included.
  struct Active {
    util::metrics::Counter& gauge;
    ~Active() { gauge.Add(-1); }
  } active{requests_active};

  // Snapshots are taken so the request and callbacks use one consistent state. The checks below
  // run on these copies in a fixed order: a logged-out node fails with "privateNodeKey is zero"
  // only after the server key and machine key have passed.
  const persist::Persist persist = persist_;
  lantcfg::Hostinfo hostinfo = hostinfo_;
  hostinfo.NetInfo = netinfo_;
  if (closed_) co_return util::ErrClosed();
  if (server_noise_key_.IsZero()) co_return util::Error::New("control server is too old; no noise key");
  auto machine_key = MachineKey();
  if (!machine_key) co_return machine_key.error();
  if (persist.PrivateNodeKey.IsZero()) co_return util::Error::New("privateNodeKey is zero");
  if (hostinfo.BackendLogID.empty()) co_return util::Error::New("hostinfo: BackendLogID missing");

  logf_("[v1] PollNetMap: stream=%v ep=%v", streaming, EndpointsText(endpoints_));
  lantcfg::MapRequest req;
  req.Version = lantcfg::kCurrentCapabilityVersion;
  req.KeepAlive = true;
  req.NodeKey = persist.PrivateNodeKey.Public();
  req.DiscoKey = disco_pub_key_;
  for (const auto& e : endpoints_) {
    req.Endpoints.push_back(e.Addr);
    req.EndpointTypes.push_back(e.Type);
  }
  req.Stream = streaming;
  req.Hostinfo = std::move(hostinfo);
  req.DebugFlags = opts_.DebugFlags;
  // OmitPeers is set exactly when there is no session to hand the peers to.
  req.OmitPeers = !new_session;
  req.LKAHead = lka_head_;
  req.Compress = "zstd";

  auto nc = NoiseClient();
  if (!nc) co_return nc.error();

  // `run` is a child of ctx that the watchdog and StopWatchdog cancel. Comparing ctx.Done with
  // run.Done later tells a caller's cancel apart from a watchdog timeout.
  util::Context run = ctx.WithCancel();
  auto watchdog = std::make_shared<Watchdog>(opts_.Executor, run, logf_);
  Watchdog::Start(watchdog);
  // On any return this stops the watchdog and cancels `run`, which ends the HTTP/2 stream and any
  // read still pending on it.
  struct StopWatchdog {
    std::shared_ptr<Watchdog> w;
    util::Context run;
    ~StopWatchdog() {
      w->Stop();
      run.Cancel();
    }
  } stop{watchdog, run};

  const auto start = steady_clock::now();
  http2::Request hreq;
  hreq.method = "POST";
  hreq.path = ServerPath("/machine/map");
  hreq.body = util::jsoncodec::Marshal(req);
  lx2021::AddLBHeader(hreq, req.NodeKey);
  hreq.headers.emplace_back("Content-Type", "application/json");
  auto res = co_await (*nc)->Do(run, std::move(hreq));
  if (!res) {
    logf_("[v1] netmap: Do: %v", res.error());
    if (ctx.Done()) co_return ctx.Err();
    co_return res.error();
  }
  logf_("[v1] netmap: Do = %v after %v", (*res)->status, steady_clock::now() - start);
  http2::Response& response = **res;
  if (response.status != 200) {
    auto body = co_await response.body().ReadAll(run, lx2021::kMaxBodySize);
    const std::string text = body ? *body : std::string();
    const std::string retry_after = http2::HeaderValue(response.headers, "retry-after");
    // The rate limit is wrapped with %w so that RateLimitWait and IsUserVisible still find it in
    // the returned error.
    if (IsRateLimited(response.status, retry_after)) {
      auto rl = RateLimitError(RetryAfterWait(retry_after, Now(), RandomUnit()), text);
      co_return util::Errorf("initial fetch failed %d: %w", response.status, rl);
    }
    // Otherwise the status is reported with the trimmed body, cut to 200 characters.
    co_return util::Errorf("initial fetch failed %d: %.200s", response.status, util::TrimSpace(text));
  }
  opts_.HealthTracker.NoteMapRequestHeard();
  // The response headers count as hearing from the server.
  watchdog->Reset();

  // For an update the body is drained and discarded, and the call succeeds.
  if (!new_session) {
    auto discard = co_await response.body().ReadAll(run, lx2021::kMaxBodySize);
    (void)discard;
    co_return util::Error();
  }

  std::weak_ptr<Direct> weak = weak_from_this();
  MapSessionParams params;
  params.NodeKey = persist.PrivateNodeKey;
  params.MachineKey = machine_key->Public();
  params.Logf = logf_;
  params.OnDebug = [weak](const util::Context& c, lantcfg::Debug d) { return RunDebug(weak, c, std::move(d)); };
  // The callback carries the persist snapshot from the start of this request, so SetSelfNode sees
  // the key this poll was made with.
  params.OnSelfNodeChanged = [weak, persist](const lantcfg::Node* self_node, const lantcfg::UserProfile* user) {
    if (auto self = weak.lock()) self->SetSelfNode(persist, self_node, user);
  };
  std::unique_ptr<MapSessionHandler> session = new_session(std::move(params));

  MapFrameReader reader;
  MapMessageDecoder decoder(logf_);
  bool got_node = false;
  for (int i = 0;; i++) {
    // A one-shot fetch stops after one message has been handled, on the second pass of the loop.
    if (!streaming && i == 1) co_return ctx.Done() ? ctx.Err() : util::Error();
    watchdog->Reset();
    logf_("[v1] netmap: starting size read after %v (poll %v)", steady_clock::now() - start, i);
    std::optional<std::string_view> message;
    // reader.Next gives an error, nothing yet, or one whole message. More of the body is read only
    // when no message is complete, because frames can span chunks (the fake writes 7-byte slices).
    while (true) {
      auto next = reader.Next();
      if (!next) co_return next.error();
      if (*next) {
        message = **next;
        break;
      }
      auto chunk = co_await response.body().Read(run);
      if (!chunk) {
        if (ctx.Done()) co_return ctx.Err();
        // If `run` ended but ctx did not, the watchdog or an early return cancelled the read, and
        // it is reported as a timeout.
        if (run.Done()) co_return util::Errorf("map response long-poll timed out: %w", run.Err());
        logf_("netmap: message read error after %v: %v", steady_clock::now() - start, chunk.error());
        co_return chunk.error();
      }
      reader.Append(*chunk);
    }
    auto resp = decoder.Decode(*message);
    if (!resp) {
      logf_("netmap: decode error: %v", resp.error());
      co_return util::Errorf("netmap: decode error: %v", resp.error());
    }
    // Paused while the message is handled; the next loop pass resets it.
    watchdog->Pause();
    // got_node is shared across passes, so only the first non-keep-alive message must carry Node.
    if (auto err = co_await HandleMessage(run, streaming, std::move(*resp), session.get(), got_node)) co_return err;
  }
}

asio::awaitable<util::Error> Direct::HandleMessage(const util::Context& ctx, bool streaming,
                                                   lantcfg::MapResponse resp, MapSessionHandler* session,
                                                   bool& got_node) {
  CountMetric("controlclient_map_response_message");
  if (streaming) opts_.HealthTracker.GotStreamedMapResponse();
  // A ping whose non-empty URL repeats the last one is skipped, so a PingRequest resent in later
  // messages is answered once. A ping with an empty URL is answered every time. It runs detached
  // so the poll keeps reading.
  if (resp.PingRequest && (resp.PingRequest->URL.empty() || resp.PingRequest->URL != last_ping_url_)) {
    if (!resp.PingRequest->URL.empty()) last_ping_url_ = resp.PingRequest->URL;
    asio::co_spawn(opts_.Executor, RunPing(shared_from_this(), *resp.PingRequest, &Direct::AnswerPing),
                   asio::detached);
  }
  // Opening is asked for only when the URL differs from the last one seen.
  if (!resp.PopBrowserURL.empty() && resp.PopBrowserURL != last_pop_browser_url_) {
    last_pop_browser_url_ = resp.PopBrowserURL;
    if (opts_.PopBrowserURL) {
      logf_("netmap: control says to open URL %v; opening...", resp.PopBrowserURL);
      opts_.PopBrowserURL(resp.PopBrowserURL);
    } else {
      logf_("netmap: control says to open URL %v; no popBrowser func", resp.PopBrowserURL);
    }
  }
  if (resp.ClientVersion && pub_client_version_) pub_client_version_->Publish(ClientVersionEvent{*resp.ClientVersion});
  if (!resp.ControlTime.IsZero()) {
    util::json::Writer w;
    // Logged as the JSON line {"controltime":"<RFC 3339 time>"}.
    w.BeginObject().Key("controltime").String(resp.ControlTime.FormatRFC3339Nano()).EndObject();
    logf_.Line(w.Take());
    if (pub_control_time_) pub_control_time_->Publish(ControlTimeEvent{client_id_, resp.ControlTime});
  }
  if (resp.ControlDialPlan) {
    if (opts_.StoreDialPlan) {
      logf_("netmap: got new dial plan from control");
      opts_.StoreDialPlan(*resp.ControlDialPlan);
    } else {
      logf_("netmap: [unexpected] new dial plan; nowhere to store it");
    }
  }
  // A keep-alive ends here after the fields above are processed. It does not count as the first
  // message and never reaches the session.
  if (resp.KeepAlive) {
    CountMetric("controlclient_map_response_keepalive");
    logf_("[v1] netmap: got keep-alive");
    co_return util::Error();
  }

  if (resp.Node) {
    const std::string cap = netmap::Capability("default-auto-update");
    // Only the first value of the capability is read, and only the JSON text true or false is
    // accepted; anything else is logged.
    if (auto it = resp.Node->CapMap.find(cap); it != resp.Node->CapMap.end() && !it->second.empty()) {
      const std::string& raw = it->second.front().text;
      if (auto v = JsonBool(raw)) {
        if (pub_auto_update_) pub_auto_update_->Publish(AutoUpdateEvent{client_id_, *v});
      } else {
        logf_("netmap: [unexpected] unknown %s in CapMap: %q", cap, raw);
      }
    }
  }
  // The deprecated field is still honoured, so a message carrying both forms publishes twice.
  if (auto v = resp.DeprecatedDefaultAutoUpdate.Get(); v && pub_auto_update_)
    pub_auto_update_->Publish(AutoUpdateEvent{client_id_, *v});

  // A first message without Node fails the whole poll.
  if (!got_node && !resp.Node) {
    logf_("initial MapResponse lacked Node");
    co_return util::Error::New("initial MapResponse lacked node");
  }
  got_node = true;
  co_return co_await session->HandleNonKeepAliveMapResponse(ctx, std::move(resp));
}

}  // namespace controlclient
