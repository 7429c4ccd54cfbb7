// A NETLINK_ROUTE socket: requests to the kernel's routing tables and, when
// it joined multicast groups, the kernel's change notices.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "net/netmon/netlink.h"
#include "util/errors.h"

namespace netmon::netlink {

class Socket {
 public:
  // A socket that joined the RTMGRP_* groups in `groups` (0 for requests only).
  static util::Result<Socket> Open(uint32_t groups = 0);
  Socket(Socket&& o) noexcept : fd_(o.fd_), seq_(o.seq_) { o.fd_ = -1; }
  Socket& operator=(Socket&&) = delete;
  ~Socket();

  // Sends one request (type and NLM_F_* flags beyond NLM_F_REQUEST, then the
  // body) and hands each reply message to `each`, up to the end of a dump or
  // the single answer. An error reply becomes the error.
  util::Error Request(uint16_t type, uint16_t flags, std::span<const uint8_t> body,
                      const std::function<void(const Message&)>& each);

  int fd() const { return fd_; }

 private:
  explicit Socket(int fd) : fd_(fd) {}
  int fd_ = -1;
  uint32_t seq_ = 0;
};

// The default route of `family` the kernel would use: the live unicast one
// of lowest metric in the main table, loopback and the mesh's own interface
// aside; ErrNoDefaultRoute when there is none.
util::Result<Route> BestDefaultRoute(Socket& sock, int family);

}  // namespace netmon::netlink
