/*
 * Forwards TCP connections and UDP datagrams from each rule's listen address to its target on Asio
 * coroutines, passing every chunk of bytes through a DelayQueue that releases it only once the
 * shared delay has passed since it arrived. The Delayer constructor binds each listen socket and
 * spawns ServeTCP or ServeUDP on it. ServeTCP opens one connection to the target per accepted
 * client and runs PumpTCP each way, where a reader fills a queue and a spawned writer drains it.
 * ServeUDP keeps one UDPSession per client endpoint, with its own upstream socket and a queue each
 * way. The destructor only closes the listening sockets, which ends the accept and receive loops.
 */
#include "support/delayer.h"

#include <deque>
#include <stdexcept>
#include <map>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace testsupport {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
// as_tuple hands each awaited operation's error code back in a tuple instead of throwing, so every
// loop below tests ec itself.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// The delay in milliseconds, shared by every queue of one Delayer.
using SharedDelay = std::shared_ptr<std::atomic<int64_t>>;

namespace {

// "IP:PORT" or "[IPv6]:PORT"; throws std::invalid_argument naming it otherwise.
template <class Endpoint>
Endpoint ParseEndpoint(const std::string& s) {
  // The last colon splits host from port, so an IPv6 host keeps its own colons: "[::1]:80" gives
  // host "[::1]", then "::1", and port "80". Without a colon, the host is the whole string and the
  // port is empty, which is rejected.
  const auto colon = s.rfind(':');
  std::string host = s.substr(0, colon), port = colon == std::string::npos ? "" : s.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  // At most five digits are checked before stoi runs, so stoi cannot overflow, and "65536" still
  // fails the range test.
  if (ec || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535) {
    throw std::invalid_argument("invalid address \"" + s + "\" (want IP:PORT)");
  }
  return Endpoint(ip, static_cast<uint16_t>(std::stoi(port)));
}

// Bytes waiting for their time; Pop hands them out in order when it comes.
class DelayQueue {
 public:
  // wake_ serves as a wakeup signal: Push and Close cancel it, so a Pop asleep on it checks the
  // queue again.
  DelayQueue(asio::any_io_executor ex, SharedDelay delay) : wake_(ex), delay_(std::move(delay)) {}
  void Push(std::vector<uint8_t> bytes) {
    // The due time is fixed at arrival from the delay of that moment, and items stay in arrival
    // order. After SetDelay lowers the delay from 100 to 10 ms, an item pushed 5 ms after another
    // is due 85 ms earlier, yet Pop only looks at the front, so it still leaves after it.
    items_.push_back({Clock::now() + std::chrono::milliseconds(delay_->load()), std::move(bytes)});
    // This also wakes a Pop that sleeps with no deadline on an empty queue.
    wake_.cancel();
  }
  void Close() {
    closed_ = true;
    wake_.cancel();
  }
  // Nothing once closed and drained.
  asio::awaitable<std::optional<std::vector<uint8_t>>> Pop() {
    // The state is checked again after every wake, whether the timer expired or was cancelled.
    // Items still queued at Close are handed out before nullopt.
    for (;;) {
      if (!items_.empty() && items_.front().due <= Clock::now()) {
        auto bytes = std::move(items_.front().bytes);
        items_.pop_front();
        co_return bytes;
      }
      if (items_.empty() && closed_) co_return std::nullopt;
      wake_.expires_at(items_.empty() ? Clock::time_point::max() : items_.front().due);
      co_await wake_.async_wait(kAwait);
    }
  }

 private:
  struct Item {
    Clock::time_point due;
    std::vector<uint8_t> bytes;
  };
  asio::steady_timer wake_;
  SharedDelay delay_;
  std::deque<Item> items_;
  bool closed_ = false;
};

// The reader ends on any error, end of stream included, and then closes the queue. The writer then
// sends what is left and shuts down sending on `to`. The writer holds the queue and `to` by
// shared_ptr, so both outlive this coroutine.
asio::awaitable<void> PumpTCP(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
                              SharedDelay delay) {
  auto queue = std::make_shared<DelayQueue>(from->get_executor(), delay);
  asio::co_spawn(
      from->get_executor(),
      [queue, to]() -> asio::awaitable<void> {
        while (auto bytes = co_await queue->Pop()) {
          auto [ec, n] = co_await asio::async_write(*to, asio::buffer(*bytes), kAwait);
          // On a write error the writer stops without the half-close, and the bytes left in the
          // queue are never sent.
          if (ec) co_return;
        }
        boost::system::error_code ignored;
        to->shutdown(tcp::socket::shutdown_send, ignored);  // pass the half-close on, late like the rest
      },
      asio::detached);
  // Each read is copied into a vector of its own, because buf is reused for the next read.
  std::vector<uint8_t> buf(64 << 10);
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), kAwait);
    if (ec) break;
    queue->Push(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n)));
  }
  queue->Close();
}

// Each connection runs in a coroutine of its own, so accepting goes on at once. Closing the
// acceptor makes the accept fail, which ends this loop.
asio::awaitable<void> ServeTCP(std::shared_ptr<tcp::acceptor> acceptor, tcp::endpoint target,
                               SharedDelay delay) {
  for (;;) {
    auto [ec, client] = co_await acceptor->async_accept(kAwait);
    if (ec) co_return;
    auto in = std::make_shared<tcp::socket>(std::move(client));
    auto out = std::make_shared<tcp::socket>(acceptor->get_executor());
    asio::co_spawn(
        acceptor->get_executor(),
        [in, out, target, delay]() -> asio::awaitable<void> {
          auto [cec] = co_await out->async_connect(target, kAwait);
          // When the target refuses the connection, the client's connection is never forwarded.
          if (cec) co_return;
          // One direction is spawned and the other is awaited here. Each direction has its own
          // queue, so both are delayed independently.
          asio::co_spawn(out->get_executor(), PumpTCP(in, out, delay), asio::detached);
          co_await PumpTCP(out, in, delay);
        },
        asio::detached);
  }
}

// One UDP client: its own socket towards the target, so that replies find
// their way back to it.
struct UDPSession {
  // The upstream socket gets an ephemeral port of its own, so whatever the target sends to that
  // port belongs to this one client.
  udp::socket upstream;
  DelayQueue to_target, to_client;
  UDPSession(asio::any_io_executor ex, SharedDelay delay)
      : upstream(ex, udp::endpoint(udp::v4(), 0)), to_target(ex, delay), to_client(ex, delay) {}
};

// Sessions are keyed by the client's endpoint and are never removed. Only operation_aborted, which
// follows closing the listen socket, ends the loop; other receive errors are skipped.
asio::awaitable<void> ServeUDP(std::shared_ptr<udp::socket> listen, udp::endpoint target,
                               SharedDelay delay) {
  auto ex = listen->get_executor();
  std::map<udp::endpoint, std::shared_ptr<UDPSession>> sessions;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await listen->async_receive_from(asio::buffer(buf), from, kAwait);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    auto& s = sessions[from];
    if (!s) {
      s = std::make_shared<UDPSession>(ex, delay);
      // The constructor opened upstream as IPv4, so an IPv6 target needs it reopened and bound as
      // IPv6.
      if (target.address().is_v6()) {
        s->upstream.close();
        s->upstream.open(udp::v6());
        s->upstream.bind(udp::endpoint(udp::v6(), 0));
      }
      // Each session runs three coroutines: one drains to_target to the target, one drains
      // to_client back to the client, and one reads the target's replies into to_client.
      asio::co_spawn(ex, [s, target]() -> asio::awaitable<void> {
        while (auto bytes = co_await s->to_target.Pop()) co_await s->upstream.async_send_to(asio::buffer(*bytes), target, kAwait);
      }, asio::detached);
      asio::co_spawn(ex, [s, listen, from]() -> asio::awaitable<void> {
        while (auto bytes = co_await s->to_client.Pop()) co_await listen->async_send_to(asio::buffer(*bytes), from, kAwait);
      }, asio::detached);
      asio::co_spawn(ex, [s]() -> asio::awaitable<void> {
        std::vector<uint8_t> back(65536);
        for (;;) {
          udp::endpoint sender;
          auto [rec, rn] = co_await s->upstream.async_receive_from(asio::buffer(back), sender, kAwait);
          // Receive errors other than operation_aborted are ignored. After the loop ends, both
          // queues are closed, so the two sending coroutines finish what is queued and stop.
          if (rec == asio::error::operation_aborted) break;
          if (!rec) s->to_client.Push(std::vector<uint8_t>(back.begin(), back.begin() + static_cast<ptrdiff_t>(rn)));
        }
        s->to_client.Close();
        s->to_target.Close();
      }, asio::detached);
    }
    // The first datagram of a new session is queued here as well, after its coroutines have been
    // spawned.
    s->to_target.Push(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n)));
  }
}

}  // namespace

// A single delay value is shared with every DelayQueue, so one SetDelay reaches all of the queues.
struct Delayer::State {
  SharedDelay delay;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  std::vector<std::shared_ptr<udp::socket>> sockets;
};

Delayer::Delayer(asio::io_context& io, std::chrono::milliseconds delay, const std::vector<DelayRule>& rules)
    : state_(std::make_shared<State>()) {
  // The delay is kept as a millisecond count in an atomic, so SetDelay from another thread and the
  // loads in Push do not race.
  state_->delay = std::make_shared<std::atomic<int64_t>>(delay.count());
  for (const auto& r : rules) {
    if (r.proto == DelayRule::Proto::TCP) {
      // ParseEndpoint throws std::invalid_argument on a bad address. The acceptor binds and
      // listens in its constructor, so a failure throws out of Delayer.
      auto a = std::make_shared<tcp::acceptor>(io, ParseEndpoint<tcp::endpoint>(r.listen));
      state_->acceptors.push_back(a);
      asio::co_spawn(io, ServeTCP(a, ParseEndpoint<tcp::endpoint>(r.target), state_->delay), asio::detached);
    } else {
      auto s = std::make_shared<udp::socket>(io, ParseEndpoint<udp::endpoint>(r.listen));
      state_->sockets.push_back(s);
      asio::co_spawn(io, ServeUDP(s, ParseEndpoint<udp::endpoint>(r.target), state_->delay), asio::detached);
    }
  }
}

void Delayer::SetDelay(std::chrono::milliseconds delay) { state_->delay->store(delay.count()); }

// Closing makes the pending accept and receive finish with operation_aborted the next time the
// io_context runs. Connections and UDP sessions that already exist are not closed here.
Delayer::~Delayer() {
  boost::system::error_code ignored;
  for (auto& a : state_->acceptors) a->close(ignored);
  for (auto& s : state_->sockets) s->close(ignored);
}

}  // namespace testsupport
