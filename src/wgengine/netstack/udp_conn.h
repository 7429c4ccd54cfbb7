// UDP sockets inside the stack: datagrams sent from a bound local address,
// and received into a bounded queue (further datagrams are dropped, as by a
// full socket buffer).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/conn.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/event.h"
#include "util/netip/netip.h"

struct udp_pcb;
struct pbuf;
struct netif;
struct ip_addr;

namespace netstack {

class UDPConn {
 public:
  static constexpr size_t kQueueLimit = 256;  // datagrams

  // Binds a new socket to `local` on `netif`; `remote`, when valid, is
  // where WriteTo sends without an address. With `connect` the socket
  // receives from `remote` alone and shares its local address and port with
  // other connected sockets (the flows of one service port).
  static util::Result<std::unique_ptr<UDPConn>> Bind(boost::asio::any_io_executor executor, netif* netif,
                                                     util::netip::AddrPort local, util::netip::AddrPort remote,
                                                     bool connect = false);
  ~UDPConn();
  UDPConn(const UDPConn&) = delete;
  UDPConn& operator=(const UDPConn&) = delete;

  // Sends one datagram to `to`, or to the default remote when `to` is invalid.
  util::Error WriteTo(std::span<const uint8_t> data, util::netip::AddrPort to = {});
  // The next datagram (cut to the buffer's size) and its sender; fails when
  // the socket closes or `ctx` ends.
  boost::asio::awaitable<util::Result<std::pair<size_t, util::netip::AddrPort>>> ReadFrom(std::span<uint8_t> buffer,
                                                                                          util::Context ctx);
  util::netip::AddrPort LocalAddr() const { return local_; }
  util::netip::AddrPort RemoteAddr() const { return remote_; }
  util::Error Close();

  // The stack is going away: the socket stops and reads fail.
  void Abandon();
  // Abandons every socket bound to `netif`.
  static void AbandonAll(const netif* netif);

 private:
  friend class UDPStream;
  UDPConn(boost::asio::any_io_executor executor, util::netip::AddrPort remote)
      : remote_(remote), arrived_(executor) {}
  static void OnRecv(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr* addr, uint16_t port);

  udp_pcb* pcb_ = nullptr;
  util::netip::AddrPort local_, remote_;
  std::deque<std::pair<std::vector<uint8_t>, util::netip::AddrPort>> queue_;
  util::Event arrived_;
  std::function<void()> on_change_;  // a datagram arrived or the socket stopped
  bool closed_ = false;
};

// A UDP socket with a remote address as a Conn: each read takes one
// datagram from the remote (cut to the buffer's size, as a UDP socket
// does), each write sends one. Datagrams from other senders are dropped.
std::unique_ptr<util::Conn> UDPConnAsConn(boost::asio::any_io_executor executor, std::unique_ptr<UDPConn> conn);

}  // namespace netstack
