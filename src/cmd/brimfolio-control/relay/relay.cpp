/*
 * Runs the relay side of the zeze protocol for every connection. Each Accept call does the
 * handshake for one connection, registers a ClientConn in the shared State under the client's node
 * key, and then reads frames in a loop, handing packets to the destination's ClientConn. Every
 * outgoing frame goes through Deliver, which queues it on that client's FrameWriter and starts a
 * FlushClient task when none is running, so a reader never waits on another client's socket. When
 * a connection ends, Accept removes it and tells its past senders and the watchers that it has
 * gone. Each Accept holds its own copy of the shared_ptr to State, so running connections keep
 * State alive after the Server is gone.
 */
#include "cmd/brimfolio-control/relay/relay.h"

#include <optional>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/format.h"
#include "zeze/frame.h"
#include "zeze/ratelimit.h"
#include "zeze/stream.h"

namespace controlserver::relay {

using zeze::FrameType;

// One per connected client, shared by its own Accept, its flush and keep-alive tasks, and the
// other clients' Accept calls that deliver to it.
struct Server::ClientConn {
  ClientConn(key::NodePublic k, std::shared_ptr<util::Conn> c, std::chrono::steady_clock::duration write_timeout)
      : key(k), conn(std::move(c)), writer(conn), keep_alive(conn->get_executor()) {
    writer.SetWriteTimeout(write_timeout);
  }
  key::NodePublic key;
  std::shared_ptr<util::Conn> conn;
  zeze::FrameWriter writer;
  asio::steady_timer keep_alive;
  bool watching = false;
  bool preferred = false;
  // Set before the connection is closed, so that Deliver stops queuing and KeepAliveLoop stops.
  bool closed = false;
  std::optional<zeze::TokenBucket> rate;  // the client's send limit
  // Peers that sent to this client: they learn when it leaves.
  std::unordered_set<key::NodePublic> senders;
};

struct Server::State {
  Options opts;
  Stats stats;
  // One entry per node key; a reconnecting key replaces its older entry.
  std::unordered_map<key::NodePublic, std::shared_ptr<ClientConn>> clients;
  // The clients allowed to watch, which get PeerPresent and PeerGone notices for the others.
  std::unordered_set<std::shared_ptr<ClientConn>> watchers;
};

namespace {

using ClientPtr = std::shared_ptr<Server::ClientConn>;

// The client's sealed information is a small JSON object. Until a client
// has proved its key, no frame larger than the reader's buffer is taken in,
// so an unauthenticated connection never makes the relay allocate.
constexpr size_t kMaxHandshakeFrame = zeze::kBufferSize;

util::Error TooLarge(uint32_t length, size_t limit) {
  return util::Errorf("frame of %d bytes exceeds the limit of %d", length, limit);
}

// Takes the ClientPtr by value, so the ClientConn lives until the flush finishes.
asio::awaitable<void> FlushClient(ClientPtr c) { co_await c->writer.Flush(); }

// Queues a frame for `c` and makes sure a task writes it. A client whose
// backlog is full loses the frame: the relay never waits for a slow reader.
bool Deliver(const ClientPtr& c, FrameType type, std::span<const uint8_t> head = {},
             std::span<const uint8_t> body = {}) {
  // Queue fails once the backlog is full, and a client marked closed takes nothing.
  if (c->closed || !c->writer.Queue(type, head, body)) return false;
  // A flush is started only when the writer reports that none is in progress.
  if (!c->writer.Writing()) asio::co_spawn(c->conn->get_executor(), FlushClient(c), asio::detached);
  return true;
}

bool SendPeerGone(const ClientPtr& to, const key::NodePublic& peer, zeze::PeerGoneReason reason) {
  const uint8_t r = static_cast<uint8_t>(reason);
  // The payload is the peer's raw key followed by one reason byte.
  return Deliver(to, FrameType::PeerGone, peer.Raw(), std::span<const uint8_t>(&r, 1));
}

util::Error NotReading() { return util::Error::New("not reading its replies (backlog full)"); }

// Holds the ClientPtr. Cleanup cancels the timer, which ends the wait with an error and so ends
// the loop.
asio::awaitable<void> KeepAliveLoop(ClientPtr c, std::chrono::steady_clock::duration every) {
  while (!c->closed) {
    c->keep_alive.expires_after(every);
    auto [ec] = co_await c->keep_alive.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || c->closed) break;
    // The result is ignored here; a client that stops reading is caught by its write timeout or by
    // a full backlog elsewhere.
    Deliver(c, FrameType::KeepAlive);
  }
}

}  // namespace

Server::Server(Options options) : state_(std::make_shared<State>()) { state_->opts = std::move(options); }

// Closing the connections makes their Accept calls finish; those calls still hold State through
// their own copies.
Server::~Server() { CloseAll(); }

key::NodePublic Server::PublicKey() const { return state_->opts.PrivateKey.Public(); }

size_t Server::ClientCount() const { return state_->clients.size(); }

Stats Server::GetStats() const { return state_->stats; }

void Server::CloseAll() {
  // The loop runs over a copy, so it does not depend on the map staying unchanged while
  // connections close.
  auto clients = state_->clients;
  for (auto& [k, c] : clients) c->conn->Close().IgnoreError();
}

asio::awaitable<void> Server::Accept(util::Context ctx, std::shared_ptr<util::Conn> conn, bool fast_start) {
  auto st = state_;  // the server may go while this connection ends
  const Options& opts = st->opts;
  const std::string remote = conn->RemoteAddr();
  // Kept for the whole call; when ctx ends, the connection is closed, which fails any read still
  // pending below.
  auto close_on_done = ctx.OnDone([conn] { conn->Close().IgnoreError(); });
  zeze::FrameReader reader(conn);
  zeze::FrameWriter greeter(conn);

  // Greeting (unless the client read our key from the TLS handshake), then
  // the client's sealed information, which proves it holds the private half
  // of the node key it names.
  if (!fast_start) {
    const auto greeting = zeze::ServerKeyPayload(opts.PrivateKey.Public());
    if (auto err = co_await greeter.WriteFrame(FrameType::ServerKey, greeting)) {
      opts.Logf("relay: %s: send server key: %v", remote, err);
      conn->Close().IgnoreError();
      co_return;
    }
  }
  // A frame header that announces more than kMaxHandshakeFrame is refused before any payload is
  // read, and a client that stays silent fails at HandshakeTimeout.
  auto info_frame = co_await reader.ReadFrame(kMaxHandshakeFrame, TooLarge, opts.HandshakeTimeout);
  // This starts as an error, so a frame of any other type leaves this message as the reason the
  // handshake failed.
  util::Result<zeze::OpenedClientInfo> hello = util::Error::New("expected client info frame");
  if (!info_frame) hello = info_frame.error();
  else if (info_frame->type == static_cast<uint8_t>(FrameType::ClientInfo))
    hello = zeze::OpenClientInfo(opts.PrivateKey, info_frame->payload);
  if (!hello) {
    opts.Logf("relay: %s: handshake: %v", remote, hello.error());
    st->stats.handshakes_failed++;
    conn->Close().IgnoreError();
    co_return;
  }
  const key::NodePublic peer = hello->key;
  // AllowClient is checked first, and the slower AdmitClient is awaited only when AllowClient
  // passes. Refusals are logged but not counted in the stats.
  const bool allowed = !opts.AllowClient || opts.AllowClient(peer);
  if (!allowed || (opts.AdmitClient && !co_await opts.AdmitClient(peer))) {
    opts.Logf("relay: %s: refusing unknown node %s", remote, peer.ShortString());
    conn->Close().IgnoreError();
    co_return;
  }

  auto self = std::make_shared<ClientConn>(peer, conn, opts.WriteTimeout);
  zeze::ServerInfoMessage limits;
  if (opts.RateBytesPerSecond > 0) {
    limits.TokenBucketBytesPerSecond = opts.RateBytesPerSecond;
    limits.TokenBucketBytesBurst = opts.RateBurst;
    // The limit announced to the client and the bucket enforced here use the same rate and burst.
    self->rate.emplace(opts.RateBytesPerSecond, opts.RateBurst, zeze::TokenBucket::Clock::now());
  }
  const auto server_info = zeze::ServerInfoPayload(opts.PrivateKey, peer, limits);
  // The server information is queued before the client is registered, so it is the first frame the
  // client gets after the handshake.
  Deliver(self, FrameType::ServerInfo, server_info);
  if (auto it = st->clients.find(peer); it != st->clients.end()) {
    opts.Logf("relay: %s: node %s connected again; closing its older connection", remote, peer.ShortString());
    // The older connection is marked closed first, so nothing more is queued to it. Its own Accept
    // later finds that the map entry belongs to this connection, and skips both the removal and
    // the PeerGone notices.
    it->second->closed = true;
    it->second->conn->Close().IgnoreError();
    st->watchers.erase(it->second);
  }
  st->clients[peer] = self;
  // The new client is not a watcher yet, so it is not told about itself.
  for (const auto& w : st->watchers) Deliver(w, FrameType::PeerPresent, peer.Raw());
  asio::co_spawn(conn->get_executor(), KeepAliveLoop(self, opts.KeepAlive), asio::detached);

  util::Error why;
  for (;;) {
    // There is no deadline after the handshake. A frame longer than a key plus the largest packet
    // ends the connection: with 32 and 65536, a frame of 65569 bytes is refused.
    auto frame = co_await reader.ReadFrame(zeze::kKeyLen + zeze::kMaxPacketSize, TooLarge);
    if (!frame) {
      // A write that timed out closed the connection under this read.
      if (self->writer.Err()) why = self->writer.Err();
      else if (!frame.error().Is(util::ErrEOF()) && !self->closed) why = frame.error();
      break;
    }
    const auto payload = frame->payload;
    switch (static_cast<FrameType>(frame->type)) {
      case FrameType::SendPacket: {
        // The payload is the destination key followed by the packet, so a payload of exactly one
        // key forwards an empty packet.
        if (payload.size() < zeze::kKeyLen) {
          why = util::Errorf("short send packet frame of %d bytes", payload.size());
          break;
        }
        // The same count of tokens the client's own limiter takes.
        if (self->rate && !self->rate->Take(payload.size() + zeze::kFrameHeaderLen, zeze::TokenBucket::Clock::now())) {
          // Only the packet is lost; the connection stays. With 1000 bytes a second and a burst of
          // 1500, a 1400-byte packet plus its key and header fits, but a second one sent at once
          // does not.
          st->stats.packets_dropped_rate++;
          break;
        }
        const auto dst = key::NodePublicFromRaw32(std::span<const uint8_t, zeze::kKeyLen>(payload.data(), zeze::kKeyLen));
        auto it = st->clients.find(dst);
        if (it == st->clients.end()) {
          // A sender whose own backlog is too full to take this notice is dropped, and a flood of
          // packets to absent peers ends that way.
          if (!SendPeerGone(self, dst, zeze::PeerGoneReason::NotHere)) why = NotReading();
          break;
        }
        // The sender is recorded even if the delivery below fails, so it still hears when the
        // destination leaves.
        it->second->senders.insert(peer);
        // A full backlog at the receiver costs only this packet; the sender's connection is
        // untouched.
        if (Deliver(it->second, FrameType::RecvPacket, peer.Raw(), payload.subspan(zeze::kKeyLen)))
          st->stats.packets_forwarded++;
        else
          st->stats.packets_dropped_queue++;
        break;
      }
      case FrameType::Ping:
        if (payload.size() < zeze::kPingLen) {
          why = util::Errorf("short ping frame of %d bytes", payload.size());
          break;
        }
        // The pong echoes the first kPingLen bytes and ignores anything after them.
        if (!Deliver(self, FrameType::Pong, payload.first(zeze::kPingLen))) why = NotReading();
        break;
      case FrameType::NotePreferred:
        if (payload.empty()) {
          why = util::Error::New("short note preferred frame");
          break;
        }
        // Any nonzero first byte sets the flag, and zero clears it.
        self->preferred = payload[0] != 0;
        break;
      case FrameType::WatchConns:
        // Without a configured mesh key, nobody may watch. A refused request is logged and the
        // connection is kept.
        if (opts.MeshKey.empty() || hello->info.meshKey != opts.MeshKey) {
          opts.Logf("relay: %s: node %s may not watch connections", remote, peer.ShortString());
          break;
        }
        // A repeated request is ignored, so the current list is not sent twice.
        if (self->watching) break;
        self->watching = true;
        st->watchers.insert(self);
        for (const auto& [k, c] : st->clients)
          if (k != peer) Deliver(self, FrameType::PeerPresent, k.Raw());
        break;
      case FrameType::Pong:
      default:
        break;  // answers to our pings, and frames of later versions
    }
    if (why) break;
  }
  if (why) {
    opts.Logf("relay: %s: dropping node %s: %v", remote, peer.ShortString(), why);
    st->stats.clients_dropped++;
  }

  // Order matters here. closed stops Deliver and the keep-alive loop before the connection closes,
  // and this client leaves the watchers before the notices below, so it gets none of them.
  self->closed = true;
  self->keep_alive.cancel();
  conn->Close().IgnoreError();
  st->watchers.erase(self);
  // Skipped when a newer connection for the same key holds the entry, so that connection stays and
  // nobody is told the key has left.
  if (auto it = st->clients.find(peer); it != st->clients.end() && it->second == self) {
    st->clients.erase(it);
    for (const auto& sender : self->senders)
      if (auto s = st->clients.find(sender); s != st->clients.end())
        SendPeerGone(s->second, peer, zeze::PeerGoneReason::Disconnected);
    // Watchers that also sent to this client were already told above, so they are skipped to avoid
    // a second notice.
    for (const auto& w : st->watchers)
      if (!self->senders.contains(w->key)) SendPeerGone(w, peer, zeze::PeerGoneReason::Disconnected);
  }
}

}  // namespace controlserver::relay
