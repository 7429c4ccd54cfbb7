#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "wgengine/magicsock/batchio.h"

namespace magicsock {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {
constexpr size_t kMessages = 32;
}

// One call per datagram: the first read waits, the rest of the batch is what
// is already there.
struct UDPBatchIO::State {
  std::vector<uint8_t> arena = std::vector<uint8_t>(kMessages * kMaxPlainDatagram);
  std::array<udp::endpoint, kMessages> from;
};

UDPBatchIO::UDPBatchIO(bool) : s_(std::make_unique<State>()) {}
UDPBatchIO::~UDPBatchIO() = default;

bool UDPBatchIO::SendOffload() const { return false; }
bool UDPBatchIO::ReceiveOffload() const { return false; }

void UDPBatchIO::Prepare(udp::socket&) {}

asio::awaitable<boost::system::error_code> UDPBatchIO::Receive(udp::socket& sock, std::vector<ReceivedDatagram>& out) {
  out.clear();
  State& s = *s_;
  for (;;) {
    auto [ec, n] = co_await sock.async_receive_from(asio::buffer(s.arena.data(), kMaxPlainDatagram), s.from[0],
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::message_size) continue;  // larger than any datagram of ours
    if (ec) co_return ec;
    out.push_back({std::span(s.arena.data(), n), s.from[0]});
    break;
  }
  for (size_t i = 1; i < kMessages; i++) {
    boost::system::error_code ec;
    uint8_t* slot = s.arena.data() + i * kMaxPlainDatagram;
    const size_t n = sock.receive_from(asio::buffer(slot, kMaxPlainDatagram), s.from[i], 0, ec);
    if (ec == asio::error::message_size) continue;
    if (ec) break;  // nothing more waiting; a real error shows on the next wait
    out.push_back({std::span(slot, n), s.from[i]});
  }
  co_return boost::system::error_code();
}

size_t UDPBatchIO::Send(udp::socket& sock, const udp::endpoint& to, std::span<const std::span<const uint8_t>> datagrams,
                        boost::system::error_code& ec) {
  ec = {};
  size_t sent = 0;
  for (const auto& d : datagrams) {
    sock.send_to(asio::buffer(d.data(), d.size()), to, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::no_buffer_space) {
      ec = {};  // dropped like any datagram on a full link
      continue;
    }
    if (ec) break;
    sent++;
  }
  return sent;
}

}  // namespace magicsock
