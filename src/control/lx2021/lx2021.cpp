/*
 * Keeps at most one HTTP/2 connection, which runs over a Noise channel to the control server. New
 * parses ServerURL into a host and ports. Do asks GetConn for a connection, and GetConn reuses a
 * usable one or calls DialConn. DialConn builds a controlhttp::Dialer from the options and those
 * fields, limits it with DialTimeout, wraps the channel to catch the early challenge, and starts
 * HTTP/2 on it. The dialing_ flag and the dial_done_ event are shared between coroutines so that
 * only one dial runs at a time.
 */
#include "control/lx2021/lx2021.h"

#include <algorithm>

#include <boost/url/parse.hpp>

#include "control/lx2021/early_payload.h"
#include "util/format.h"
#include "util/json.h"

namespace lx2021 {

// Example: a plan with delay 2 and timeout 10 gives max(5, 12) = 12, then 17 seconds. The clamp
// caps any plan at 60, and the cast drops fractions.
std::chrono::seconds DialTimeout(const std::vector<controlhttp::DialCandidate>& plan) {
  if (plan.empty()) return std::chrono::seconds(10);
  double limit = 5;
  for (const auto& c : plan) limit = std::max(limit, c.dial_start_delay_sec + c.dial_timeout_sec);
  limit += 5;
  return std::chrono::seconds(static_cast<int64_t>(std::clamp(limit, 5.0, 60.0)));
}

void AddLBHeader(http2::Request& request, const key::NodePublic& node) {
  if (!node.IsZero()) request.headers.emplace_back("Lx-Lb", node.String());
}

util::Result<std::shared_ptr<Client>> Client::New(ClientOpts opts) {
  // These four options have no default, so a missing one fails here rather than at the first dial.
  if (opts.ServerURL.empty()) return util::Error::New("ServerURL is required");
  if (opts.PrivKey.IsZero()) return util::Error::New("PrivKey is required");
  if (opts.ServerPubKey.IsZero()) return util::Error::New("ServerPubKey is required");
  if (!opts.Dialer) return util::Error::New("Dialer is required");
  auto url = boost::urls::parse_absolute_uri(opts.ServerURL);
  if (!url) return util::Errorf("invalid ClientOpts.ServerURL: %w", util::Error::New(url.error().message()));
  const std::string scheme(url->scheme());
  if (scheme != "http" && scheme != "https") return util::Error::New("invalid ServerURL scheme, must be http or https");

  auto c = std::shared_ptr<Client>(new Client(std::move(opts)));
  c->host_ = url->host_address();
  // For an IPv6 host the encoded form is taken and any enclosing brackets removed, so host_ holds
  // the bare address for IsPrivateHost and the Dialer.
  if (url->host_type() == boost::urls::host_type::ipv6) c->host_ = std::string(url->encoded_host_address());
  if (!c->host_.empty() && c->host_.front() == '[') c->host_ = c->host_.substr(1, c->host_.size() - 2);
  const bool is_private = controlhttp::IsPrivateHost(c->host_);
  if (url->has_port()) {
    const std::string port(url->port());
    if (scheme == "https") {
      c->https_port_ = port;
    } else {
      c->http_port_ = port;
      c->https_port_ = "443";
      if (is_private) {
        c->https_port_.clear();
        c->opts_.Logf("setting empty HTTPS port with http scheme and private host %s", c->host_);
      }
    }
  } else {
    c->http_port_ = "80";
    c->https_port_ = scheme == "http" && is_private ? "" : "443";
  }
  return c;
}

Client::~Client() { Close(); }

asio::awaitable<util::Result<std::shared_ptr<http2::ClientConn>>> Client::DialConn(const util::Context& ctx) {
  std::vector<controlhttp::DialCandidate> plan;
  // The plan is fetched for each dial, so a changed plan takes effect on the next channel.
  if (opts_.DialPlan) plan = opts_.DialPlan();
  controlhttp::Dialer d;
  d.Hostname = host_;
  d.MachineKey = opts_.PrivKey;
  d.ControlKey = opts_.ServerPubKey;
  d.ProtocolVersion = opts_.ProtocolVersion ? opts_.ProtocolVersion : kCurrentVersion;
  d.HTTPPort = http_port_;
  // An empty HTTPS port becomes "none", because the Dialer would read an empty port as "443".
  d.HTTPSPort = https_port_.empty() ? "none" : https_port_;
  d.DialTCP = opts_.Dialer;
  d.Logf = opts_.Logf;
  d.HealthTracker = opts_.HealthTracker;
  d.ExtraRootCAsPEM = opts_.ExtraRootCAs;
  d.DialPlan = std::move(plan);
  d.InsecureTLSForTests = opts_.InsecureTLSForTests;
  util::Context limited = ctx.WithTimeout(DialTimeout(d.DialPlan));
  auto noise = co_await d.Dial(limited);
  if (!noise) co_return noise.error();
  // Close may run while the dial is suspended; the new channel is closed instead of being kept.
  if (closed_) {
    (*noise)->Close().IgnoreError();
    co_return util::Error::New("noise client closed");
  }
  // A weak pointer stops the callback from keeping the Client alive; if the Client is gone, the
  // payload is parsed and dropped.
  std::weak_ptr<Client> weak = weak_from_this();
  auto stream = WithEarlyPayload(std::move(*noise), [weak](std::string json) -> util::Error {
    auto v = util::json::Parse(json);
    if (!v || !v->is_object()) return util::Error::New("invalid early payload");
    std::optional<key::ChallengePublic> challenge;
    // A missing or non-string nodeKeyChallenge resets challenge_ to empty for this channel. A
    // string that fails to parse fails the stream.
    if (auto* s = v->as_object().if_contains("nodeKeyChallenge"); s && s->is_string()) {
      auto parsed = key::ChallengePublic::Parse(std::string_view(s->as_string()));
      if (!parsed) return parsed.error();
      challenge = *parsed;
    }
    if (auto c = weak.lock()) c->challenge_ = challenge;
    return {};
  });
  auto conn = http2::ClientConn::Start(std::move(stream));
  co_return conn;
}

asio::awaitable<util::Result<std::shared_ptr<http2::ClientConn>>> Client::GetConn(const util::Context& ctx) {
  for (;;) {
    if (closed_) co_return util::Error::New("noise client closed");
    if (conn_ && conn_->Usable()) co_return conn_;
    if (!dialing_) break;
    // The copy keeps this dial's event alive even if a later dial replaces dial_done_.
    auto done = dial_done_;
    util::Error err = co_await done->Wait(&ctx);
    done->Set();  // wake the next waiter too
    if (err) co_return err;
  }
  // Reached only with no usable connection and no dial running, so this caller does the dial.
  dialing_ = true;
  dial_done_ = std::make_shared<util::Event>(ctx.executor());
  auto dialed = co_await DialConn(ctx);
  // The flag is cleared and the event set whether or not the dial worked, so waiters wake and
  // loop; after a failure they find no connection and dial again.
  dialing_ = false;
  dial_done_->Set();
  if (!dialed) co_return dialed.error();
  conn_ = *dialed;
  co_return conn_;
}

asio::awaitable<util::Result<std::unique_ptr<http2::Response>>> Client::Do(const util::Context& ctx,
                                                                           http2::Request request) {
  // Holds the Client for the whole call, across its suspensions.
  auto self = shared_from_this();
  auto conn = co_await GetConn(ctx);
  if (!conn) co_return conn.error();
  // Every request gets scheme "https" and authority host_, whatever scheme ServerURL had.
  request.scheme = "https";
  request.authority = host_;
  co_return co_await (*conn)->RoundTrip(ctx, std::move(request));
}

asio::awaitable<util::Result<std::unique_ptr<http2::Response>>> Client::DoWithBody(const util::Context& ctx,
                                                                                   std::string method,
                                                                                   std::string path,
                                                                                   std::string json_body,
                                                                                   const key::NodePublic& node) {
  http2::Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.body = std::move(json_body);
  AddLBHeader(req, node);
  req.headers.emplace_back("Content-Type", "application/json");
  co_return co_await Do(ctx, std::move(req));
}

void Client::Close() {
  // Once set, GetConn and DialConn hand out no further connections.
  closed_ = true;
  CloseIdleConnections();
}

void Client::CloseIdleConnections() {
  // conn_ is cleared before the old connection is closed, so the next GetConn dials a new one.
  if (conn_) std::exchange(conn_, nullptr)->Close();
}

}  // namespace lx2021
