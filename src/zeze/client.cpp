/*
 * Builds a relay client on an already open connection and moves frames across it. New applies the
 * options, checks the app name, takes the server key from the options or the first frame, and
 * sends the sealed client info before the client exists. Sends check packet size and, once the
 * server sets a rate, a token bucket. Recv decodes frames, skips those that yield no message,
 * rebuilds the bucket from each server info, and latches its first error in read_err_, which later
 * Recv and LocalAddr calls return.
 */
#include "zeze/client.h"

#include "util/format.h"

namespace zeze {

// Each option sets one field; New applies them in list order, so a later option for the same field
// wins.
ClientOpt MeshKey(std::string mesh_key) {
  return [k = std::move(mesh_key)](ClientOptions& o) { o.MeshKey = k; };
}
// A zero key leaves ServerPublicKey unset, so New reads the server's greeting instead.
ClientOpt ServerPublicKey(key::NodePublic server) {
  return [server](ClientOptions& o) {
    if (!server.IsZero()) o.ServerPublicKey = server;
  };
}
ClientOpt CanAckPings(bool v) {
  return [v](ClientOptions& o) { o.CanAckPings = v; };
}
ClientOpt IsProber(bool v) {
  return [v](ClientOptions& o) { o.IsProber = v; };
}
ClientOpt AppName(std::string name) {
  return [n = std::move(name)](ClientOptions& o) { o.AppName = n; };
}

namespace {
// Called by the reader when a greeting's declared length passes the limit; a 1025-byte payload
// against 1024 gives "frame header size 1025 exceeds reader limit of 1024".
util::Error GreetingTooLarge(uint32_t length, size_t limit) {
  return util::Errorf("frame header size %d exceeds reader limit of %d", length, limit);
}
util::Error FrameTooLarge(uint32_t length, size_t) {
  return util::Errorf("unexpectedly large frame of %d bytes returned", length);
}
}  // namespace

// conn_ is declared before reader_ and writer_, so both are built from the member after the
// pointer has been moved into it. Reordering those members would hand them a pointer not yet
// constructed.
Client::Client(key::NodePrivate private_key, std::shared_ptr<util::Conn> conn, util::Logf logf, ClientOptions opts)
    : private_key_(private_key),
      public_key_(private_key.Public()),
      conn_(std::move(conn)),
      logf_(logf.ForPackets()),  // every line it writes is about one frame
      opts_(std::move(opts)),
      reader_(conn_),
      writer_(conn_) {}

asio::awaitable<util::Result<std::unique_ptr<Client>>> Client::New(key::NodePrivate private_key,
                                                                  std::shared_ptr<util::Conn> conn, util::Logf logf,
                                                                  std::vector<ClientOpt> opts) {
  ClientOptions o;
  // A null option ends New with an error before anything is read from or written to the
  // connection.
  for (const auto& opt : opts) {
    if (!opt) co_return util::Error::New("nil ClientOpt");
    opt(o);
  }
  // Checked after every option has run, so only the final AppName matters.
  if (!ValidAppName(o.AppName)) co_return util::Errorf("invalid AppName %.40q", o.AppName);
  std::unique_ptr<Client> c(new Client(private_key, std::move(conn), std::move(logf), std::move(o)));

  if (c->opts_.ServerPublicKey) {
    c->server_key_ = *c->opts_.ServerPublicKey;
  } else {
    // The server speaks first with one frame under kMaxServerKeyFrame bytes that must be a valid
    // greeting. A read error and a parse error both end up in server and get the same prefix.
    auto frame = co_await c->reader_.ReadFrame(kMaxServerKeyFrame, GreetingTooLarge);
    util::Result<key::NodePublic> server =
        frame ? ParseServerKey(frame->type, frame->payload) : util::Result<key::NodePublic>(frame.error());
    if (!server) co_return util::Errorf("zeze.Client: failed to receive server key: %v", server.error());
    c->server_key_ = *server;
  }

  ClientInfo info;
  info.meshKey = c->opts_.MeshKey;
  info.CanAckPings = c->opts_.CanAckPings;
  info.IsProber = c->opts_.IsProber;
  info.AppName = c->opts_.AppName;
  // The payload is the client's public key followed by the info JSON sealed from the client's
  // private key to the server key.
  const auto payload = ClientInfoPayload(c->private_key_, c->server_key_, info);
  if (auto err = co_await c->writer_.WriteFrame(FrameType::ClientInfo, payload))
    co_return util::Errorf("zeze.Client: failed to send client key: %v", err);
  co_return std::move(c);
}

TokenBucket::Clock::time_point Client::Now() const {
  return opts_.Clock ? opts_.Clock() : TokenBucket::Clock::now();
}

asio::awaitable<util::Error> Client::Send(const key::NodePublic& dst, std::span<const uint8_t> packet) {
  if (packet.size() > kMaxPacketSize) co_return util::Errorf("packet too big: %d", packet.size());
  // The bucket is charged for the frame header and destination key as well as the data, so a
  // 1400-byte packet costs 1400 + kFrameHeaderLen + kKeyLen tokens. When the bucket cannot pay,
  // the packet is dropped and an empty error returned; with no rate_ nothing is limited.
  if (rate_ && !rate_->Take(packet.size() + kFrameHeaderLen + kKeyLen, Now())) co_return util::Error();
  const auto& raw = dst.Raw();
  if (auto err = co_await writer_.WriteFrame(FrameType::SendPacket, raw, packet))
    co_return util::Errorf("zeze.Send: %w", err);
  co_return util::Error();
}

asio::awaitable<util::Error> Client::SendBatch(std::span<const Outgoing> packets) {
  // Packets are checked one by one. An oversized one returns an error at once, one the bucket
  // cannot pay for is skipped, and the rest are queued for the single flush at the end.
  for (const auto& [dst, packet] : packets) {
    if (packet.size() > kMaxPacketSize) co_return util::Errorf("packet too big: %d", packet.size());
    if (rate_ && !rate_->Take(packet.size() + kFrameHeaderLen + kKeyLen, Now())) continue;
    // A refused Queue means either the writer has failed, which is reported, or its backlog is
    // full. A full backlog stops queueing, but what is already queued still gets flushed.
    if (!writer_.Queue(FrameType::SendPacket, dst.Raw(), packet)) {
      if (auto err = writer_.Err()) co_return util::Errorf("zeze.Send: %w", err);
      break;  // the backlog is full: the rest is lost like any dropped packet
    }
  }
  if (auto err = co_await writer_.Flush()) co_return util::Errorf("zeze.Send: %w", err);
  co_return util::Error();
}

asio::awaitable<util::Error> Client::NotePreferred(bool preferred) {
  // The payload is a single byte, 1 for preferred and 0 otherwise.
  const uint8_t b = preferred ? 1 : 0;
  if (auto err = co_await writer_.WriteFrame(FrameType::NotePreferred, std::span<const uint8_t>(&b, 1)))
    co_return util::Errorf("zeze.NotePreferred: %v", err);
  co_return util::Error();
}

asio::awaitable<util::Error> Client::WatchConnectionChanges() {
  co_return co_await writer_.WriteFrame(FrameType::WatchConns, {});
}

asio::awaitable<util::Error> Client::SendPing(const PingData& data) {
  co_return co_await SendPingOrPong(FrameType::Ping, data);
}
asio::awaitable<util::Error> Client::SendPong(const PingData& data) {
  co_return co_await SendPingOrPong(FrameType::Pong, data);
}
asio::awaitable<util::Error> Client::SendPingOrPong(FrameType type, const PingData& data) {
  co_return co_await writer_.WriteFrame(type, data);
}

asio::awaitable<util::Result<ReceivedMessage>> Client::Recv(std::chrono::steady_clock::duration timeout) {
  // Once a receive has failed, every later call returns that same error without reading, even if
  // more frames arrive.
  if (read_err_) co_return read_err_;
  for (;;) {
    // Each read gets the full timeout, including reads after a skipped frame; a frame over
    // kMaxFrameRead fails with FrameTooLarge's message.
    auto frame = co_await reader_.ReadFrame(kMaxFrameRead, FrameTooLarge, timeout);
    if (!frame) {
      read_err_ = util::Errorf("zeze.Recv: %w", frame.error());
      co_return read_err_;
    }
    // A decode error, which only a bad server info produces, is latched like a read error.
    auto msg = DecodeServerFrame(frame->type, frame->payload, private_key_, server_key_, logf_);
    if (!msg) {
      read_err_ = msg.error();
      co_return read_err_;
    }
    // An empty message means the frame was unknown or malformed and has been dropped, so the loop
    // reads the next one.
    if (!*msg) continue;
    if (auto* info = std::get_if<ServerInfoMessage>(&**msg)) {
      // A rate of zero removes the limit. Otherwise a new bucket replaces any old one, starting
      // from Now(); for example {1000, 1500} gives 1000 bytes per second with 1500 of burst.
      if (info->TokenBucketBytesPerSecond == 0) rate_.reset();
      else rate_.emplace(info->TokenBucketBytesPerSecond, info->TokenBucketBytesBurst, Now());
    }
    co_return std::move(**msg);
  }
}

// A latched receive error takes precedence over the address, and an empty address text counts as
// an error.
util::Result<std::string> Client::LocalAddr() const {
  if (read_err_) return read_err_;
  if (!conn_) return util::Error::New("nil conn");
  auto addr = conn_->LocalAddr();
  if (addr.empty()) return util::Error::New("nil addr");
  return addr;
}

}  // namespace zeze
