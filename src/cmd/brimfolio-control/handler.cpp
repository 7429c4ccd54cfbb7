#include "cmd/brimfolio-control/handler.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "cmd/brimfolio-control/mapframe.h"
#include "cmd/brimfolio-control/mapmessage.h"
#include "util/format.h"
#include "util/hostport.h"
#include "util/jsoncodec/jsoncodec.h"
#include "util/netip/netip.h"

namespace controlserver {

namespace {

constexpr size_t kMaxRequestBody = 1 << 20;
// A map stream holds at most this much that its node has not read; beyond
// it the node is sent nothing until it catches up.
constexpr size_t kMaxUnsentBytes = 4 << 20;
constexpr auto kStalledPoll = std::chrono::milliseconds(200);
// The shortest time between two map messages of one stream.
constexpr auto kMinMessageInterval = std::chrono::milliseconds(50);
// A node's answer to a control-to-node request (a map, metrics) may be larger.
constexpr size_t kMaxC2NAnswer = 16 << 20;
// A full map's turn lasts until the node has read it, or this long for a
// node that reads slowly; its map then waits in the stream like any other.
constexpr auto kFullMapTurn = std::chrono::seconds(10);
constexpr auto kDrainCheck = std::chrono::milliseconds(10);

void ReplyText(http2::ServerStream& s, int status, const std::string& text) {
  s.Reply(status, {{"content-type", "text/plain; charset=utf-8"}}, text + "\n");
}

// A relay listening on every address is advertised by the unspecified
// address, which a node elsewhere cannot dial. Each node is told instead the
// host it reached this server at (the request's authority): the one address
// known to lead here from that node.
void NameRelaysByAuthority(lantcfg::MapResponse& m, std::string_view authority) {
  if (!m.ZEZEMap || authority.empty()) return;
  std::string host(authority);
  if (auto hp = util::SplitHostPort(authority)) host = hp->host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto ip = util::netip::Addr::Parse(host);
  for (auto& [id, region] : m.ZEZEMap->Regions) {
    if (!region) continue;
    for (auto& node : region->Nodes) {
      const auto listen = util::netip::Addr::Parse(node.HostName);
      if (!listen || !listen->IsUnspecified()) continue;
      node.HostName = host;
      node.IPv4 = ip ? (ip->Is4() ? host : "none") : "";
      node.IPv6 = ip ? (ip->Is4() ? "none" : host) : "";
    }
  }
}

void Send(http2::ServerStream& s, MapMessage m, bool compress) {
  if (m.shared) {
    s.Write(m.shared->Framed(compress));
    return;
  }
  NameRelaysByAuthority(m.head, s.authority);
  s.Write(m.Framed(compress));
}

// Waits for a turn to send a full map; no turn when the stream ended first.
asio::awaitable<std::optional<FullMapGate::Turn>> FullMapTurn(const HandlerOptions& opts, const util::Context& ctx) {
  if (!opts.FullMaps) co_return FullMapGate::Turn();
  auto turn = co_await opts.FullMaps->Wait(ctx);
  if (!turn) co_return std::nullopt;
  co_return std::move(*turn);
}

// Waits until the node has read what the stream holds, or the stream ended,
// or the turn's time is up.
asio::awaitable<void> Drain(std::shared_ptr<http2::ServerStream> s) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + kFullMapTurn;
  while (s->Unsent() > 0 && !s->context().Done() && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(kDrainCheck);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Keeps a full map's turn until the node has read the map, beside the
// stream, which goes on with what comes next.
void HoldUntilRead(asio::any_io_executor ex, std::shared_ptr<http2::ServerStream> s, FullMapGate::Turn turn) {
  if (!turn) return;
  auto held = std::make_shared<FullMapGate::Turn>(std::move(turn));
  std::function<asio::awaitable<void>()> hold = [s, held]() -> asio::awaitable<void> {
    co_await Drain(s);
    held->Release();
  };
  asio::co_spawn(ex, hold, asio::detached);
}

template <class T>
asio::awaitable<std::optional<T>> ReadRequest(http2::ServerStream& s, std::string_view what) {
  auto body = co_await s.body().ReadAll(s.context(), kMaxRequestBody);
  if (!body) {
    ReplyText(s, 400, util::Sprintf("reading %s: %v", what, body.error()));
    co_return std::nullopt;
  }
  auto req = util::jsoncodec::Unmarshal<T>(*body);
  if (!req) {
    ReplyText(s, 400, util::Sprintf("invalid %s: %v", what, req.error()));
    co_return std::nullopt;
  }
  co_return std::move(*req);
}

asio::awaitable<void> HandleRegister(std::shared_ptr<Registry> registry, std::shared_ptr<http2::ServerStream> s,
                                     key::MachinePublic machine, util::Logf logf) {
  auto req = co_await ReadRequest<lantcfg::RegisterRequest>(*s, "register request");
  if (!req) co_return;
  auto resp = co_await registry->Register(machine, std::move(*req));
  if (!resp) {
    logf("registration of machine %s failed: %v", machine.ShortString(), resp.error());
    ReplyText(*s, 500, "registration could not be stored");
    co_return;
  }
  s->Reply(200, {{"content-type", "application/json"}}, util::jsoncodec::Marshal(*resp));
}

asio::awaitable<void> StreamMap(std::shared_ptr<Registry> registry, std::shared_ptr<http2::ServerStream> s,
                                lantcfg::NodeID id, bool compress, HandlerOptions opts) {
  const util::Context& ctx = s->context();
  s->Respond(200, {{"content-type", "application/octet-stream"}});
  const std::string keepalive = FrameMapMessage(R"({"KeepAlive":true})", compress);
  // A node waiting for its turn hears keep-alives, so that it does not take
  // the silence for a dead stream and start over at the back of the line.
  util::Context waiting = ctx.WithCancel();
  std::function<asio::awaitable<void>()> keep_waiting = [s, waiting, keepalive,
                                                         interval = opts.KeepAliveInterval]() -> asio::awaitable<void> {
    for (;;) {
      util::Context tick = waiting.WithTimeout(interval);
      co_await tick.Wait();
      if (waiting.Done()) co_return;
      s->Write(keepalive);
    }
  };
  const asio::any_io_executor loop = co_await asio::this_coro::executor;
  asio::co_spawn(loop, keep_waiting, asio::detached);
  auto first_turn = co_await FullMapTurn(opts, ctx);
  waiting.Cancel();
  if (!first_turn) {
    s->Finish();
    co_return;
  }
  auto watcher = registry->Watch(id);
  Send(*s, registry->FirstMessage(*watcher), compress);
  HoldUntilRead(loop, s, std::move(*first_turn));
  for (;;) {
    // A node that stopped reading is looked at often, to see it catch up.
    const bool stalled = watcher->lagging && s->Unsent() > 0;
    util::Context tick = ctx.WithTimeout(stalled ? kStalledPoll : opts.KeepAliveInterval);
    const util::Error idle = co_await watcher->changed.Wait(&tick);
    if (ctx.Done()) break;
    if (!registry->Has(id)) break;  // the node was removed meanwhile
    // Nothing more is queued for a node that does not read: it gets a full
    // map once it has read what it was sent.
    if (s->Unsent() > kMaxUnsentBytes) watcher->lagging = true;
    if (watcher->lagging && s->Unsent() > 0) continue;
    for (; !watcher->pings.empty(); watcher->pings.pop_front()) {
      MapMessage ping;
      ping.head.PingRequest = std::move(watcher->pings.front());
      Send(*s, std::move(ping), compress);
    }
    // A full map waits for its turn; what changes meanwhile goes into it.
    std::optional<FullMapGate::Turn> turn;
    if (registry->NeedsFullMap(*watcher)) {
      turn = co_await FullMapTurn(opts, ctx);
      if (!turn || !registry->Has(id)) break;
    }
    auto delta = registry->NextMessage(*watcher);
    if (watcher->restart) break;
    if (!delta) {
      if (idle) s->Write(keepalive);
      continue;
    }
    Send(*s, std::move(*delta), compress);
    if (turn) HoldUntilRead(loop, s, std::move(*turn));
    // Changes that come in a burst are gathered into fewer messages.
    util::Context pause = ctx.WithTimeout(kMinMessageInterval);
    co_await pause.Wait();
  }
  s->Finish();
}

asio::awaitable<void> HandleMap(std::shared_ptr<Registry> registry, std::shared_ptr<http2::ServerStream> s,
                                key::MachinePublic machine, HandlerOptions opts) {
  auto req = co_await ReadRequest<lantcfg::MapRequest>(*s, "map request");
  if (!req) co_return;
  auto id = registry->Authorize(machine, req->NodeKey);
  if (!id) {
    ReplyText(*s, 403, id.error().Message());
    co_return;
  }
  registry->ApplyMapRequest(*id, *req);
  const bool compress = req->Compress == "zstd";
  if (!req->Stream) {
    if (req->OmitPeers) {
      s->Reply(200, {{"content-type", "application/octet-stream"}}, "");
    } else {
      auto turn = co_await FullMapTurn(opts, s->context());
      if (!turn || !registry->Has(*id)) co_return;
      MapMessage m = registry->FullMapMessage(*id);
      NameRelaysByAuthority(m.head, s->authority);
      s->Reply(200, {{"content-type", "application/octet-stream"}}, m.Framed(compress));
      const asio::any_io_executor ex = co_await asio::this_coro::executor;
      HoldUntilRead(ex, s, std::move(*turn));
    }
    co_return;
  }
  co_await StreamMap(std::move(registry), std::move(s), *id, compress, std::move(opts));
}

// A node's answer to a control-to-node request, from the machine asked.
asio::awaitable<void> HandleC2NAnswer(http2::ServerStream& s, const key::MachinePublic& machine,
                                      const HandlerOptions& opts) {
  auto body = co_await s.body().ReadAll(s.context(), kMaxC2NAnswer);
  if (!body) {
    ReplyText(s, 400, util::Sprintf("reading the answer: %v", body.error()));
    co_return;
  }
  const std::string_view token = std::string_view(s.path).substr(kC2NAnswerPath.size());
  if (!opts.C2N || !opts.C2N->Complete(token, machine, *body)) {
    ReplyText(s, 404, "no such request");
    co_return;
  }
  s.Reply(200, {}, "");
}

asio::awaitable<void> Route(std::shared_ptr<Registry> registry, std::shared_ptr<http2::ServerStream> s,
                            key::MachinePublic machine, HandlerOptions opts) {
  if (s->method == "POST" && s->path == "/machine/register") {
    co_await HandleRegister(registry, s, machine, opts.Logf);
  } else if (s->method == "POST" && s->path == "/machine/map") {
    co_await HandleMap(registry, s, machine, opts);
  } else if (s->method == "POST" && s->path.starts_with(kC2NAnswerPath)) {
    co_await HandleC2NAnswer(*s, machine, opts);
  } else {
    ReplyText(*s, 404, "not found");
  }
}

}  // namespace

NoiseHandler NewNoiseHandler(std::shared_ptr<Registry> registry, HandlerOptions opts) {
  return [registry, opts](std::shared_ptr<http2::ServerStream> s,
                          key::MachinePublic machine) -> asio::awaitable<void> {
    return Route(registry, std::move(s), machine, opts);
  };
}

}  // namespace controlserver
