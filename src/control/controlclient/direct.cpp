/*
 * Carries out Direct's exchanges with the control server: it fetches the server's keys over plain
 * HTTP, builds a noise client tied to the server's noise key on first use, registers and logs out
 * through DoLogin, and applies debug instructions and own-node updates taken from maps. TryLogin,
 * WaitLoginURL and SetExpirySooner all go through DoLoginOrRegen, which runs DoLogin once and runs
 * it again with regen when the server asks for that. DoLogin works on copies of persist_,
 * hostinfo_ and the pending key, and writes persist_ back only after a usable response. Close
 * cancels the client's context and drops the noise client. After that, login and noise requests
 * fail with ErrClosed.
 */
#include "control/controlclient/direct.h"

#include <cctype>
#include <cstdlib>

#include <boost/url/parse.hpp>

#include "control/controlclient/backoff.h"
#include "control/controlclient/errors.h"
#include "loglant/disable.h"
#include "util/eventbus/eventbus.h"
#include "util/format.h"
#include "util/hostenv.h"
#include "util/json.h"
#include "util/jsoncodec/jsoncodec.h"
#include "util/panic.h"
#include "util/version.h"
#include "util/strings.h"

namespace controlclient {

namespace {

// A process-wide counter. The constructor pre-increments it, so the first Direct gets ID 1 and
// every later one gets a distinct, larger ID, even when created on other threads.
std::atomic<int64_t> next_client_id{0};

}  // namespace

// Tries the JSON form first and then a bare legacy key with whitespace trimmed. When both fail,
// the two errors are joined. The legacy path leaves PublicKey zero, and DoLogin then rejects the
// server as too old.
util::Result<lantcfg::OverTLSPublicKeyResponse> ParseServerKeys(std::string_view body) {
  auto keys = util::jsoncodec::Unmarshal<lantcfg::OverTLSPublicKeyResponse>(body);
  if (keys) return keys;
  auto legacy = key::ParseMachinePublicUntyped(util::TrimSpace(body));
  if (legacy) {
    lantcfg::OverTLSPublicKeyResponse out;
    out.LegacyPublicKey = *legacy;
    return out;
  }
  return util::Error::Join({keys.error(), legacy.error()});
}

// Checks every required option before any object exists. The constructor depends on the URL having
// been parsed successfully here.
util::Result<std::shared_ptr<Direct>> Direct::New(Options opts) {
  if (opts.ServerURL.empty()) return util::Error::New("controlclient.New: no server URL specified");
  if (!opts.GetMachinePrivateKey) return util::Error::New("controlclient.New: no GetMachinePrivateKey specified");
  if (!opts.Dialer) return util::Error::New("controlclient.New: no Dialer specified");
  if (!opts.Executor) return util::Error::New("controlclient.New: no Executor specified");
  while (!opts.ServerURL.empty() && opts.ServerURL.back() == '/') opts.ServerURL.pop_back();
  auto u = boost::urls::parse_absolute_uri(opts.ServerURL);
  if (!u || (u->scheme() != "http" && u->scheme() != "https"))
    return util::Errorf("controlclient.New: invalid server URL %q", opts.ServerURL);
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<Direct>(new Direct(std::move(opts)));
}

Direct::Direct(Options opts)
    : opts_(std::move(opts)),
      logf_(opts_.Logf),
      ctx_(util::Context::Background(opts_.Executor).WithCancel()),
      server_url_(opts_.ServerURL),
      persist_(opts_.Persist),
      auth_key_(opts_.AuthKey),
      disco_pub_key_(opts_.DiscoPublicKey),
      client_id_(++next_client_id) {
  httpc_.dial = opts_.Dialer;
  httpc_.extra_roots_pem = opts_.ExtraRootCAs;
  httpc_.insecure_tls_for_tests = opts_.InsecureTLSForTests;
  httpc_.logf = logf_;
  httpc_.health_tracker = opts_.HealthTracker;
  server_path_prefix_ = std::string(boost::urls::parse_absolute_uri(server_url_)->encoded_path());
  // NetInfo is kept in netinfo_, and hostinfo_ is stored without it. SetHostinfo also strips
  // NetInfo before comparing, so the two stay comparable.
  if (opts_.Hostinfo) {
    hostinfo_ = *opts_.Hostinfo;
    if (hostinfo_.NetInfo) netinfo_ = hostinfo_.NetInfo;
    hostinfo_.NetInfo.reset();
  } else {
    hostinfo_.OS = std::string(util::HostOS());
    hostinfo_.IPNVersion = "brimfolio-net";
  }
  // Without a bus, the client and the three publishers stay null.
  if (opts_.Bus) {
    bus_client_ = opts_.Bus->Client("controlclient.direct");
    pub_client_version_ = bus_client_->Publish<ClientVersionEvent>();
    pub_auto_update_ = bus_client_->Publish<AutoUpdateEvent>();
    pub_control_time_ = bus_client_->Publish<ControlTimeEvent>();
  }
}

Direct::~Direct() { ctx_.Cancel(); }

// closed_ makes later DoLogin and NoiseClient calls fail at once. Cancelling ctx_ ends work bound
// to the client's own context. The result is always an empty error.
util::Error Direct::Close() {
  closed_ = true;
  ctx_.Cancel();
  if (bus_client_) bus_client_->Close();
  if (noise_client_) noise_client_->Close();
  noise_client_.reset();
  return {};
}

std::string Direct::ServerPath(std::string_view suffix) const { return server_path_prefix_ + std::string(suffix); }

// A failing provider and a zero key are both errors, so callers never sign with an all-zero
// machine key.
util::Result<key::MachinePrivate> Direct::MachineKey() const {
  auto mk = opts_.GetMachinePrivateKey();
  if (!mk) return util::Errorf("getMachinePrivKey: %w", mk.error());
  if (mk->IsZero()) return util::Error::New("getMachinePrivKey returned zero key");
  return mk;
}

// The closed and machine-key checks come before the cache lookup, so a failing key provider fails
// the call even when a client exists. The client is built once and reused until FetchServerKeys
// sees a different noise key or Close drops it.
util::Result<std::shared_ptr<lx2021::Client>> Direct::NoiseClient() {
  if (closed_) return util::ErrClosed();
  auto mk = MachineKey();
  if (!mk) return mk.error();
  if (noise_client_) return noise_client_;
  lx2021::ClientOpts o;
  o.ServerURL = server_url_;
  o.PrivKey = *mk;
  // This is zero unless FetchServerKeys has run. DoLogin fetches the keys before it asks for the
  // client.
  o.ServerPubKey = server_noise_key_;
  o.Dialer = opts_.Dialer;
  o.Logf = logf_;
  o.ExtraRootCAs = opts_.ExtraRootCAs;
  o.InsecureTLSForTests = opts_.InsecureTLSForTests;
  // The plan is loaded again each time the dial plan function runs. An absent plan gives an empty
  // candidate list, and an invalid IP leaves the candidate's ip empty.
  if (opts_.LoadDialPlan) {
    auto load = opts_.LoadDialPlan;
    o.DialPlan = [load] {
      std::vector<controlhttp::DialCandidate> plan;
      if (auto p = load()) {
        for (const auto& c : p->Candidates) {
          controlhttp::DialCandidate d;
          if (c.IP.IsValid()) d.ip = c.IP.String();
          d.ace_host = c.ACEHost;
          d.dial_start_delay_sec = c.DialStartDelaySec;
          d.dial_timeout_sec = c.DialTimeoutSec;
          plan.push_back(std::move(d));
        }
      }
      return plan;
    };
  }
  auto c = lx2021::Client::New(std::move(o));
  if (!c) return c.error();
  noise_client_ = *c;
  return noise_client_;
}

asio::awaitable<util::Result<std::unique_ptr<http2::Response>>> Direct::DoNoiseRequest(const util::Context& ctx,
                                                                                       http2::Request request) {
  auto nc = NoiseClient();
  if (!nc) co_return nc.error();
  co_return co_await (*nc)->Do(ctx, std::move(request));
}

asio::awaitable<util::Error> Direct::FetchServerKeys(const util::Context& ctx) {
  const std::string url = server_url_ + "/key?v=" + std::to_string(lx2021::kCurrentVersion);
  // The body is limited to 64 << 10 = 65536 bytes.
  auto res = co_await httpc_.Do(ctx, "GET", url, {}, {}, 64 << 10);
  if (!res) co_return util::Errorf("fetch control key: %w", res.error());
  if (res->status != 200) co_return util::Errorf("fetch control key: %v", res->StatusText());
  auto keys = ParseServerKeys(res->body);
  if (!keys) co_return keys.error();
  logf_("control server key from %s: lx2021=%s, legacy=%v", server_url_, keys->PublicKey.ShortString(),
        keys->LegacyPublicKey.ShortString());
  // Only a changed key closes an existing channel. On the first fetch no client exists, so nothing
  // is closed.
  if (keys->PublicKey != server_noise_key_ && noise_client_) {
    // The channel belongs to the old key.
    noise_client_->Close();
    noise_client_.reset();
  }
  server_legacy_key_ = keys->LegacyPublicKey;
  server_noise_key_ = keys->PublicKey;
  co_return util::Error();
}

asio::awaitable<util::Result<std::string>> Direct::TryLogin(const util::Context& ctx, LoginFlags flags) {
  logf_("[v1] direct.TryLogin(flags=%v)", static_cast<unsigned>(flags));
  co_return co_await DoLoginOrRegen(ctx, flags, false, util::Time(), std::string());
}

asio::awaitable<util::Result<std::string>> Direct::WaitLoginURL(const util::Context& ctx, std::string url) {
  logf_("[v1] direct.WaitLoginURL");
  co_return co_await DoLoginOrRegen(ctx, LoginDefault, false, util::Time(), std::move(url));
}

// Any login URL in the result is dropped, and only the error is returned.
asio::awaitable<util::Error> Direct::SetExpirySooner(const util::Context& ctx, util::Time expiry) {
  auto r = co_await DoLoginOrRegen(ctx, LoginDefault, false, expiry, std::string());
  co_return r.error();
}

asio::awaitable<util::Error> Direct::TryLogout(const util::Context& ctx) {
  logf_("[v1] direct.TryLogout()");
  // This calls DoLogin directly, so a must_regen answer is not retried. persist_ is reset below
  // even when the request failed.
  LoginResult r = co_await DoLogin(ctx, LoginDefault, false, true, util::Time(), std::string());
  logf_("[v1] TryLogout control response: mustRegen=%v, newURL=%v, err=%v", r.must_regen, r.new_url, r.err);
  persist_ = persist::Persist();
  co_return r.err;
}

asio::awaitable<util::Result<std::string>> Direct::DoLoginOrRegen(const util::Context& ctx, LoginFlags flags,
                                                                  bool logging_out, util::Time expiry,
                                                                  std::string url) {
  LoginResult r = co_await DoLogin(ctx, flags, false, logging_out, expiry, url);
  // A second attempt with regen = true follows an expired key or a returned signature. Its result
  // is used whatever its own must_regen says, so there are at most two requests.
  if (r.must_regen) r = co_await DoLogin(ctx, flags, true, logging_out, expiry, url);
  if (r.err) co_return r.err;
  co_return r.new_url;
}

asio::awaitable<Direct::LoginResult> Direct::DoLogin(const util::Context& ctx, LoginFlags flags, bool regen,
                                                     bool logging_out, util::Time expiry, std::string url) {
  LoginResult r;
  if (closed_) {
    r.err = util::ErrClosed();
    co_return r;
  }
  // These are snapshots. Every early return below leaves persist_ and trying_new_key_ as they
  // were, and only the end of a successful exchange writes them.
  persist::Persist persist = persist_;
  const key::NodePrivate trying = trying_new_key_;
  const lantcfg::Hostinfo hostinfo = hostinfo_;
  const std::string auth_key = auth_key_;
  // A zero expiry means unknown and never counts as expired.
  const bool expired = !expiry_.IsZero() && expiry_ < Now();

  auto machine_key = MachineKey();
  if (!machine_key) {
    r.err = machine_key.error();
    co_return r;
  }

  // Logging out never forces a new key, even when the key has expired or the login is interactive.
  if (logging_out) {
    logf_("logging out...");
  } else {
    if (expired) {
      logf_("Old key expired -> regen=true");
      regen = true;
    }
    if (flags & LoginInteractive) {
      logf_("LoginInteractive -> regen=true");
      regen = true;
    }
  }
  logf_("doLogin(regen=%v, hasUrl=%v)", regen, !url.empty());

  // The keys are fetched lazily when either one is missing. A server with only a legacy key gets
  // through the fetch and is refused just below.
  if (server_legacy_key_.IsZero() || server_noise_key_.IsZero()) {
    if (auto err = co_await FetchServerKeys(ctx)) {
      r.err = err;
      co_return r;
    }
  }
  if (server_noise_key_.IsZero()) {
    r.err = util::Error::New("control server is too old; no noise key");
    co_return r;
  }

  // Key choice: logout uses the current key, and following a URL reuses the pending key that
  // produced that URL. A regen or a missing key creates a new key and records the previous one as
  // old. Otherwise the current key is kept.
  key::NodePrivate try_key;
  if (logging_out) {
    try_key = persist.PrivateNodeKey;
  } else if (!url.empty()) {
    try_key = trying;
  } else if (regen || persist.PrivateNodeKey.IsZero()) {
    logf_("Generating a new nodekey.");
    persist.OldPrivateNodeKey = persist.PrivateNodeKey;
    try_key = key::NewNode();
  } else {
    try_key = persist.PrivateNodeKey;
  }
  key::NodePublic old_node_key;
  if (!persist.OldPrivateNodeKey.IsZero()) old_node_key = persist.OldPrivateNodeKey.Public();
  // A network-lock key is created once and is saved with the identity on success.
  if (persist.NetworkLockKey.IsZero()) persist.NetworkLockKey = key::NewNLPrivate();
  if (try_key.IsZero()) {
    // Following a login URL whose key is gone (the identity was reset
    // meanwhile) cannot go on; the driver starts a fresh login.
    r.err = util::Error::New(logging_out ? "no nodekey to log out" : "tryingNewKey is empty, give up");
    co_return r;
  }
  if (hostinfo.BackendLogID.empty()) {
    r.err = util::Error::New("hostinfo: BackendLogID missing");
    co_return r;
  }

  lantcfg::RegisterRequest req;
  req.Version = lantcfg::kCurrentCapabilityVersion;
  req.NodeKey = try_key.Public();
  req.OldNodeKey = old_node_key;
  req.NLKey = persist.NetworkLockKey.Public();
  req.Hostinfo = hostinfo;
  req.Followup = url;
  req.Ephemeral = (flags & LoginEphemeral) != 0;
  // An expiry fixed long in the past (123 seconds after the Unix epoch) is what a logout sends to
  // expire the key.
  if (logging_out) {
    req.Expiry = util::Time::FromUnix(123);
  } else if (!expiry.IsZero()) {
    req.Expiry = expiry;
  }
  if (!auth_key.empty()) {
    lantcfg::RegisterResponseAuth auth;
    auth.AuthKey = auth_key;
    req.Auth = std::move(auth);
  }
  // Machine certificates cannot be used here, so the request goes unsigned
  // and without the signing fields (the timestamp included).
  logf_("RegisterReq: onode=%v node=%v fup=%v nks=%v", old_node_key.ShortString(), req.NodeKey.ShortString(),
        !url.empty(), !req.NodeKeySignature.empty());

  auto nc = NoiseClient();
  if (!nc) {
    r.err = util::Errorf("getNoiseClient: %w", nc.error());
    co_return r;
  }
  http2::Request hreq;
  hreq.method = "POST";
  hreq.path = ServerPath("/machine/register");
  hreq.body = util::jsoncodec::Marshal(req);
  lx2021::AddLBHeader(hreq, old_node_key);
  lx2021::AddLBHeader(hreq, req.NodeKey);
  hreq.headers.emplace_back("Content-Type", "application/json");
  auto res = co_await (*nc)->Do(ctx, std::move(hreq));
  if (!res) {
    r.err = util::Errorf("register request: %w", res.error());
    co_return r;
  }
  // The body is read up to kMaxBodySize. A read error does not stop here: the status is checked
  // first with empty text, and decoding reports the read error later.
  auto body = co_await (*res)->body().ReadAll(ctx, lx2021::kMaxBodySize);
  const int status = (*res)->status;
  const std::string retry_after = http2::HeaderValue((*res)->headers, "retry-after");
  const std::string text = body ? *body : std::string();
  // Rate limiting is checked before the status. Its wait comes from Retry-After plus a random
  // component.
  if (IsRateLimited(status, retry_after)) {
    r.err = RateLimitError(RetryAfterWait(retry_after, Now(), RandomUnit()), text);
    co_return r;
  }
  if (status != 200) {
    // "%.200s" keeps at most 200 characters of the trimmed body in the error.
    r.err = util::Errorf("register request: http %d: %.200s", status, util::TrimSpace(text));
    co_return r;
  }
  auto resp = body ? util::jsoncodec::Unmarshal<lantcfg::RegisterResponse>(*body)
                   : util::Result<lantcfg::RegisterResponse>(body.error());
  if (!resp) {
    logf_("error decoding RegisterResponse with server key %s and machine key %s: %v", server_noise_key_.String(),
          machine_key->Public().String(), resp.error());
    r.err = util::Errorf("register request: %v", resp.error());
    co_return r;
  }
  logf_("RegisterReq: got response; nodeKeyExpired=%v, machineAuthorized=%v; authURL=%v", resp->NodeKeyExpired,
        resp->MachineAuthorized, !resp->AuthURL.empty());
  // A server-side error becomes user-visible, and nothing is stored.
  if (!resp->Error.empty()) {
    r.err = UserVisibleError(resp->Error);
    co_return r;
  }
  // A node-key signature in the answer sends DoLoginOrRegen into its second attempt with regen =
  // true.
  if (!resp->NodeKeySignature.empty()) {
    r.must_regen = true;
    r.nks.assign(resp->NodeKeySignature.begin(), resp->NodeKeySignature.end());
    co_return r;
  }
  // If a just-generated key is reported expired, retrying would repeat the same result, so it is
  // an error. Otherwise a single regen retry follows.
  if (resp->NodeKeyExpired) {
    if (regen) {
      r.err = util::Errorf("weird: regen=true but server says NodeKeyExpired: %v", req.NodeKey.ShortString());
      co_return r;
    }
    logf_("server reports new node key %v has expired", req.NodeKey.ShortString());
    r.must_regen = true;
    co_return r;
  }
  persist.UserProfile.ID = resp->User.ID;
  persist.UserProfile.LoginName = resp->Login.LoginName;
  persist.UserProfile.DisplayName = resp->Login.DisplayName;
  persist.UserProfile.ProfilePicURL = resp->Login.ProfilePicURL;
  // With an AuthURL the key still awaits the user. It is parked in trying_new_key_ so WaitLoginURL
  // resends it with that URL, and PrivateNodeKey keeps its old value. Without an AuthURL the key
  // becomes the node key, and the pending key is cleared.
  if (!resp->AuthURL.empty()) {
    logf_("AuthURL is %v", resp->AuthURL);
    trying_new_key_ = try_key;
  } else {
    logf_("[v1] No AuthURL");
    persist.PrivateNodeKey = try_key;
    trying_new_key_ = key::NodePrivate();
  }
  persist_ = std::move(persist);
  // The identity has already been stored. An ended context still turns the result into its error.
  if (ctx.Done()) {
    r.err = ctx.Err();
    co_return r;
  }
  r.new_url = resp->AuthURL;
  co_return r;
}

// Because NetInfo is stripped before comparing, a change only in NetInfo returns false here. Such
// changes go through SetNetInfo.
bool Direct::SetHostinfo(const lantcfg::Hostinfo& hostinfo) {
  lantcfg::Hostinfo copy = hostinfo;
  copy.NetInfo.reset();
  if (copy == hostinfo_) return false;
  hostinfo_ = std::move(copy);
  logf_("[v1] HostInfo: %s", util::jsoncodec::Marshal(hostinfo_));
  return true;
}

bool Direct::SetNetInfo(const lantcfg::NetInfo& netinfo) {
  // While netinfo_ is empty, any value counts as a change.
  if (netinfo_ && *netinfo_ == netinfo) return false;
  netinfo_ = netinfo;
  logf_("NetInfo: %v", util::jsoncodec::Marshal(netinfo));
  return true;
}

bool Direct::SetLKAHead(const std::string& head) {
  if (head == lka_head_) return false;
  lka_head_ = head;
  logf_("lkaHead: %v", head);
  return true;
}

bool Direct::SetEndpoints(const std::vector<lantcfg::Endpoint>& endpoints) {
  if (endpoints == endpoints_) return false;
  endpoints_ = endpoints;
  std::string list;
  // Builds a space-separated address list for the log line only.
  for (const auto& e : endpoints) list += (list.empty() ? "" : " ") + e.Addr.String();
  logf_("[v2] client.newEndpoints(%v)", list);
  return true;
}

bool Direct::SetIPForwardingBroken(bool broken) {
  if (broken == ip_forward_broken_) return false;
  ip_forward_broken_ = broken;
  return true;
}

void Direct::SetDiscoPublicKey(const key::DiscoPublic& key) { disco_pub_key_ = key; }

// A null self clears the expiry. Otherwise the expiry is always updated, but the identity fields
// change only if persist_ still equals the snapshot sent with the map request.
void Direct::SetSelfNode(const persist::Persist& sent, const lantcfg::Node* self, const lantcfg::UserProfile* user) {
  if (self == nullptr) {
    expiry_ = util::Time();
    return;
  }
  expiry_ = self->KeyExpiry;
  // A registration or logout that replaced the identity meanwhile wins.
  if (!(persist_ == sent)) return;
  persist_.NodeID = self->StableID;
  if (user) persist_.UserProfile = *user;
}

asio::awaitable<util::Error> Direct::HandleDebugMessage(const util::Context& ctx, lantcfg::Debug debug) {
  // std::exit does not return. With exit_for_tests set, handling goes on to the remaining
  // instructions.
  if (debug.Exit) {
    logf_("exiting process with status %v per controlplane", *debug.Exit);
    if (exit_for_tests) {
      exit_for_tests(*debug.Exit);
    } else {
      std::exit(*debug.Exit);
    }
  }
  if (debug.DisableLogLant) {
    // Once off, uploading stays off for the rest of the process.
    loglant::Disable();
    // The environment variable is set alongside, so code that reads the environment also sees that
    // logs are off.
    util::SetEnv("LX_NO_LOGS_NO_SUPPORT", "true");
  }
  if (debug.SleepSeconds > 0) {
    using namespace std::chrono;
    // Fractional seconds are converted to nanoseconds. For example, a request for 600 s is capped
    // to 5 minutes, so the sleep lasts 300 s. Zero or negative values skip the sleep.
    const auto asked = duration_cast<nanoseconds>(duration<double>(debug.SleepSeconds));
    const auto cap = nanoseconds(minutes(5));
    if (asked > cap) {
      logf_("sleeping for %v, capped from server-requested %v ...", cap, asked);
    } else {
      logf_("sleeping for server-requested %v ...", asked);
    }
    co_await SleepCtx(ctx, std::min(asked, cap));
    // A sleep cut short by the context returns the context's error. A full sleep returns no error.
    if (ctx.Done()) co_return ctx.Err();
  }
  co_return util::Error();
}

}  // namespace controlclient
