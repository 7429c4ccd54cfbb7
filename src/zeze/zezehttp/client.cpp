#include "zeze/zezehttp/client.h"

#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "util/context.h"
#include "util/format.h"
#include "util/prefixconn.h"
#include "zeze/zezehttp/dial.h"
#include "zeze/zezehttp/tls.h"

namespace zezehttp {

namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;
constexpr auto kConnectTimeout = 10s;
constexpr auto kRecvTimeout = 120s;
constexpr auto kPingTimeout = 5s;

util::Error ErrClosed() { return util::Error::New("zezehttp.Client closed"); }

std::string UpgradeRequest(const lantcfg::ZEZERegion& region, const lantcfg::ZEZENode& node, bool plain_http,
                           bool fast_start) {
  const std::string url = UpgradeURL(node, plain_http);
  const size_t host_start = url.find("//") + 2;
  std::string req = util::Sprintf("GET /zeze HTTP/1.1\r\nHost: %s\r\nUpgrade: ZEZE\r\nConnection: Upgrade\r\n",
                                  url.substr(host_start, url.size() - host_start - 5));
  if (!region.Nodes.empty() && region.Nodes.front().Name != node.Name)
    req += util::Sprintf("Ideal-Node: %s\r\n", region.Nodes.front().Name);
  if (fast_start) req += "Zeze-Fast-Start: 1\r\n";
  return req + "\r\n";
}

}  // namespace

Client::Client(asio::any_io_executor executor, key::NodePrivate private_key, util::Logf logf, RegionGetter get_region)
    : PlainHTTP(UsePlainHTTP()),
      executor_(executor),
      private_key_(private_key),
      logf_(logf.WithPrefix("zezehttp: ")),
      get_region_(std::move(get_region)),
      ctx_(util::Context::Background(executor).WithCancel()),
      connect_done_(executor, asio::steady_timer::time_point::max()),
      pong_arrived_(executor, asio::steady_timer::time_point::max()) {}

Client::~Client() {
  ctx_.Cancel();
  if (net_conn_) net_conn_->Close().IgnoreError();
}

ProxyDial Client::ProxySettings() const {
  ProxyDial p;
  p.find = ProxyFromEnvironment;
  p.logf = logf_;
  p.extra_roots_pem = TLSExtraRootsPEM;
  return p;
}

tlsdial::Config Client::TLSConfig() const {
  tlsdial::Config c;
  c.ExtraRootsPEM = TLSExtraRootsPEM;
  c.Logf = logf_;
  c.HealthTracker = HealthTracker;
  return c;
}

util::Context Client::CallContext() const {
  return BaseContext ? BaseContext() : util::Context::Background(executor_);
}

asio::awaitable<util::Result<Client::Connected>> Client::Connect(util::Context ctx, const char* caller) {
  // One attempt at a time; the others wait for it and then look again.
  while (connecting_) co_await connect_done_.async_wait(util::kAwaitTuple);
  connecting_ = true;
  auto result = co_await ConnectLocked(std::move(ctx), caller);
  connecting_ = false;
  connect_done_.cancel();
  co_return result;
}

asio::awaitable<util::Result<Client::Connected>> Client::ConnectLocked(util::Context ctx, const char* caller) {
  if (closed_) co_return ErrClosed();
  if (client_) co_return Connected{client_, conn_gen_};
  state_.Connecting = true;
  util::Context cctx = ctx.WithTimeout(kConnectTimeout);
  auto on_close = ctx_.OnDone([cctx] { cctx.Cancel(); });

  auto region = get_region_ ? get_region_() : std::nullopt;
  if (!region) {
    state_ = ConnectedState{};
    co_return util::Error::New("ZEZE region not available");
  }
  logf_("%s: connecting to zeze-%d (%v)", caller, region->RegionID, region->RegionCode);

  const ProxyDial proxy = ProxySettings();
  auto dialed = co_await DialRegion(cctx, *region, Dialer, PreferIPv6 && PreferIPv6(), PlainHTTP, &proxy);
  util::Result<Connected> result = dialed.ok() ? util::Result<Connected>(util::Error())
                                               : util::Result<Connected>(dialed.error());
  if (dialed) result = co_await Handshake(cctx, *region, std::move(*dialed));
  if (result && closed_) result = ErrClosed();
  if (!result) {
    util::Error err = result.error();
    if (cctx.Done()) err = util::Errorf("%v: %v", cctx.Err(), err);
    state_ = ConnectedState{};
    state_.Closed = closed_;
    co_return util::Errorf("%s connect to %v: %v", caller, RegionTarget(*region), err);
  }
  conn_gen_++;
  result->gen = conn_gen_;
  state_ = ConnectedState{true, false, false, net_conn_->LocalAddr()};
  co_return result;
}

asio::awaitable<util::Result<Client::Connected>> Client::Handshake(util::Context cctx,
                                                                   const lantcfg::ZEZERegion& region,
                                                                   RegionConn dialed) {
  const bool plain = PlainHTTP;
  std::shared_ptr<util::Conn> conn(std::move(dialed.conn));
  // Closing the TCP connection is what ends a hanging handshake or exchange.
  auto abort = cctx.OnDone([conn] { conn->Close().IgnoreError(); });
  auto fail = [&conn](util::Error err) {
    conn->Close().IgnoreError();
    return util::Result<Connected>(std::move(err));
  };

  std::unique_ptr<util::Conn> stream;
  struct Borrowed final : util::Conn {  // the shared TCP connection under a unique owner
    explicit Borrowed(std::shared_ptr<util::Conn> c) : c_(std::move(c)) {}
    executor_type get_executor() override { return c_->get_executor(); }
    util::Error CloseWrite() override { return c_->CloseWrite(); }
    util::Error Close() override { return c_->Close(); }
    std::string RemoteAddr() const override { return c_->RemoteAddr(); }
    std::string LocalAddr() const override { return c_->LocalAddr(); }
    void StartRead(asio::mutable_buffer b, Handler h) override { c_->async_read_some(b, std::move(h)); }
    void StartWrite(asio::const_buffer b, Handler h) override { c_->async_write_some(b, std::move(h)); }
    std::shared_ptr<util::Conn> c_;
  };
  stream = std::make_unique<Borrowed>(conn);
  if (!plain) {
    auto tls = co_await TLSClient(cctx, std::move(stream), dialed.node, TLSConfig());
    if (!tls) co_return fail(tls.error());
    stream = std::move(*tls);
  }

  // A meta certificate in a TLS 1.3 handshake names the relay's key: the
  // frames then follow the request at once, without 101 and greeting.
  std::optional<MetaCert> meta;
  if (!plain) meta = FindMetaCert(*stream);
  const std::string request = UpgradeRequest(region, dialed.node, plain, meta.has_value());
  auto [wec, wn] = co_await asio::async_write(*stream, asio::buffer(request), util::kAwaitTuple);
  if (wec) co_return fail(util::Error::FromCode(wec, wec.message()));
  std::shared_ptr<util::Conn> upgraded;
  if (meta) {
    upgraded = std::move(stream);
  } else {
    boost::beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 10);
    auto [rec, rn] = co_await http::async_read(*stream, buf, parser, util::kAwaitTuple);
    if (rec) co_return fail(util::Error::FromCode(rec, rec.message()));
    auto& res = parser.get();
    if (res.result() != http::status::switching_protocols)
      co_return fail(util::Errorf("GET failed: %v: %s",
                                  util::Sprintf("%d %s", res.result_int(), std::string(res.reason())), res.body()));
    std::string rest(static_cast<const char*>(buf.data().data()), buf.size());
    upgraded = std::make_shared<util::PrefixedConn>(std::move(rest), std::move(stream));
  }

  std::vector<zeze::ClientOpt> opts{zeze::MeshKey(MeshKey), zeze::CanAckPings(can_ack_pings_),
                                    zeze::IsProber(IsProber), zeze::AppName(AppName)};
  if (meta) opts.push_back(zeze::ServerPublicKey(meta->key));
  auto client = co_await zeze::Client::New(private_key_, upgraded, logf_, std::move(opts));
  if (!client) co_return fail(client.error());
  std::shared_ptr<zeze::Client> fc = std::move(*client);
  if (preferred_) {
    if (auto err = co_await fc->NotePreferred(true)) co_return fail(err);
  }
  if (WatchConnectionChanges) {
    if (auto err = co_await fc->WatchConnectionChanges()) co_return fail(err);
  }
  server_pub_key_ = fc->ServerKey();
  fast_start_ = meta.has_value();
  url_ = UpgradeURL(dialed.node, plain);
  net_conn_ = upgraded;
  client_ = fc;
  co_return Connected{fc, 0};
}

void Client::CloseForReconnect(const zeze::Client* broken) {
  if (!client_ || client_.get() != broken) return;
  net_conn_->Close().IgnoreError();
  net_conn_.reset();
  client_.reset();
  state_ = ConnectedState{};
}

asio::awaitable<util::Error> Client::Send(const key::NodePublic& dst, std::span<const uint8_t> packet) {
  // A packet that can never be sent says nothing about the connection.
  if (packet.size() > zeze::kMaxPacketSize) co_return util::Errorf("packet too big: %d", packet.size());
  auto c = co_await Connect(CallContext(), "zezehttp.Client.Send");
  if (!c) co_return c.error();
  if (auto err = co_await c->client->Send(dst, packet)) {
    logf_("[v1] send to %s: %v", dst.ShortString(), err);
    CloseForReconnect(c->client.get());
  }
  co_return util::Error();
}

asio::awaitable<util::Error> Client::SendBatch(std::span<const zeze::Client::Outgoing> packets) {
  auto c = co_await Connect(CallContext(), "zezehttp.Client.Send");
  if (!c) co_return c.error();
  if (auto err = co_await c->client->SendBatch(packets)) {
    logf_("[v1] send batch: %v", err);
    CloseForReconnect(c->client.get());
  }
  co_return util::Error();
}

asio::awaitable<util::Result<Client::Received>> Client::RecvDetail() {
  last_recv_.reset();
  for (;;) {
    auto c = co_await Connect(CallContext(), "zezehttp.Client.Recv");
    if (!c) co_return c.error();
    auto m = co_await c->client->Recv(kRecvTimeout);
    if (!m) {
      CloseForReconnect(c->client.get());
      if (closed_) co_return ErrClosed();
      co_return m.error();
    }
    if (auto* pong = std::get_if<zeze::PongMessage>(&*m)) {
      if (auto it = ping_out_.find(pong->Data); it != ping_out_.end()) {
        *it->second = true;
        pong_arrived_.cancel();
        continue;
      }
    }
    last_recv_ = c->client;
    co_return Received{std::move(*m), c->gen};
  }
}

asio::awaitable<util::Error> Client::Ping(util::Context parent) {
  util::Context ctx = parent.WithTimeout(kPingTimeout);
  zeze::PingData data;
  RAND_bytes(data.data(), static_cast<int>(data.size()));
  auto answered = std::make_shared<bool>(false);
  ping_out_[data] = answered;
  struct Unregister {
    Client* self;
    zeze::PingData data;
    ~Unregister() { self->ping_out_.erase(data); }
  } unregister{this, data};
  if (auto err = co_await SendPing(data)) co_return err;
  while (!*answered) {
    if (ctx.Done()) co_return ctx.Err();
    util::CancelScope scope(ctx);
    co_await pong_arrived_.async_wait(scope.token());
  }
  co_return util::Error();
}

asio::awaitable<util::Error> Client::SendPing(const zeze::PingData& data) {
  if (closed_) co_return ErrClosed();
  auto c = client_;
  if (!c) co_return util::Error::New("client not connected");
  auto err = co_await c->SendPing(data);
  if (err) CloseForReconnect(c.get());
  co_return err;
}

asio::awaitable<util::Error> Client::SendPong(const zeze::PingData& data) {
  if (closed_) co_return ErrClosed();
  auto c = client_;
  if (!c) co_return util::Error::New("not connected");
  auto err = co_await c->SendPong(data);
  if (err) CloseForReconnect(c.get());
  co_return err;
}

asio::awaitable<void> Client::NotePreferred(bool preferred) {
  if (preferred_ == preferred) co_return;
  preferred_ = preferred;
  auto c = client_;
  if (!c) co_return;
  if (auto err = co_await c->NotePreferred(preferred)) {
    logf_("NotePreferred: %v", err);
    CloseForReconnect(c.get());
  }
}

util::Result<std::string> Client::LocalAddr() const {
  if (closed_) return ErrClosed();
  if (!client_) return util::Error::New("client not connected");
  return client_->LocalAddr();
}

util::Error Client::Close() {
  if (closed_) return ErrClosed();
  ctx_.Cancel();
  closed_ = true;
  if (net_conn_) net_conn_->Close().IgnoreError();
  net_conn_.reset();
  client_.reset();
  state_ = ConnectedState{false, false, true, ""};
  return util::Error();
}

std::string Client::String() const {
  return util::Sprintf("<zezehttp_client.Client %s url=%s>", server_pub_key_.ShortString(), url_);
}

asio::awaitable<util::Result<RegionConn>> Client::DialRegionTLS(util::Context ctx, lantcfg::ZEZERegion region) {
  const ProxyDial proxy = ProxySettings();
  auto dialed = co_await DialRegion(ctx, region, Dialer, PreferIPv6 && PreferIPv6(), false, &proxy);
  if (!dialed) co_return util::Errorf("dialRegion(%d): %w", region.RegionID, dialed.error());
  auto tls = co_await TLSClient(ctx, std::move(dialed->conn), dialed->node, TLSConfig());
  if (!tls) co_return util::Errorf("dialRegion(%d): %w", region.RegionID, tls.error());
  co_return RegionConn{std::move(*tls), dialed->node};
}

}  // namespace zezehttp
