// Datagrams in and out of one UDP socket in batches, in as few system calls
// as the OS allows. On Linux: recvmmsg/sendmmsg, and UDP segmentation offload
// (UDP_SEGMENT: a run of equal-sized datagrams to one address leaves in one
// message; UDP_GRO: the kernel hands over runs of them in one buffer) where
// the kernel offers it, falling back to one message per datagram when it
// refuses. Elsewhere: one call per datagram, draining what is waiting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

namespace magicsock {

struct ReceivedDatagram {
  std::span<uint8_t> bytes;  // valid until the next Receive
  boost::asio::ip::udp::endpoint from;
};

class UDPBatchIO {
 public:
  // Largest datagram taken without segmentation offload; larger ones are
  // dropped on receipt.
  static constexpr size_t kMaxPlainDatagram = 4096;

  // `offload` false keeps to one message per datagram.
  explicit UDPBatchIO(bool offload = true);
  ~UDPBatchIO();
  UDPBatchIO(const UDPBatchIO&) = delete;
  UDPBatchIO& operator=(const UDPBatchIO&) = delete;

  // Turns on what the socket offers (receive offload, large buffers for a
  // privileged process); called for each newly bound socket.
  void Prepare(boost::asio::ip::udp::socket& sock);

  // Waits until datagrams are there and reads a batch of them into `out`
  // (cleared first). An error ends the socket's use.
  boost::asio::awaitable<boost::system::error_code> Receive(boost::asio::ip::udp::socket& sock,
                                                           std::vector<ReceivedDatagram>& out);

  // Sends every datagram to `to`, in order. Datagrams the socket has no room
  // for are dropped, as a full link drops them. Returns how many went out;
  // `ec` tells the error that stopped the rest.
  size_t Send(boost::asio::ip::udp::socket& sock, const boost::asio::ip::udp::endpoint& to,
              std::span<const std::span<const uint8_t>> datagrams, boost::system::error_code& ec);

  // Whether segmentation offload is in use (after Prepare; sending turns it
  // off when the kernel refuses it).
  bool SendOffload() const;
  bool ReceiveOffload() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace magicsock
