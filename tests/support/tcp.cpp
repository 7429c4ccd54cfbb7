/*
 * Blocking IPv4 TCP helpers for tests. Dial connects with per-call send and receive time-outs,
 * SendAll and ReadToEnd loop over partial transfers and EINTR, and Exchange chains them around a
 * half-close. EchoServer runs one accepting thread plus one worker thread per connection, and the
 * destructor shuts down and joins them all. Each worker echoes data back and, after the peer's
 * half-close, appends a byte-count trailer that Echoed predicts. Pattern derives every byte from
 * its position alone.
 */
#include "support/tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {

// Binding to port 0 lets the kernel pick a port, which getsockname reads back. The port is free
// only at that moment, since the socket is closed.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

int Dial(const std::string& address, int port, std::chrono::seconds timeout) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    close(fd);
    return -1;
  }
  // The time-outs apply to each recv and send separately, not to a whole transfer.
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const void* data, size_t n) {
  auto p = static_cast<const char*>(data);
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the test.
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string ReadToEnd(int fd, bool* clean) {
  std::string all;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 is a clean end of stream. A negative return, including the EAGAIN of a
    // time-out, sets *clean to false.
    if (n <= 0) {
      if (clean) *clean = n == 0;
      return all;
    }
    all.append(buf, static_cast<size_t>(n));
  }
}

// Ended reads and discards one byte at a time. End of stream or a reset gives true, and only a
// time-out gives false.
bool Ended(int fd) {
  char c;
  for (;;) {
    ssize_t n = recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

std::optional<std::string> Exchange(int port, const std::string& message, std::chrono::seconds timeout) {
  int fd = Dial(port, timeout);
  if (fd < 0) return std::nullopt;
  bool clean = false;
  std::string reply;
  // The reply is read only if the send and the half-close both succeed; otherwise `clean` stays
  // false and the result is nullopt.
  if (SendAll(fd, message.data(), message.size()) && shutdown(fd, SHUT_WR) == 0) reply = ReadToEnd(fd, &clean);
  close(fd);
  if (!clean) return std::nullopt;
  return reply;
}

// Echoed("hi") is "hitotal=2\n".
std::string Echoed(const std::string& message) { return message + "total=" + std::to_string(message.size()) + "\n"; }

// Each group of 8 positions shares one mixed 64-bit value, and pos & 7 picks which byte of it is
// used. For example, offset 10 with i 0 uses group 1 and shifts by 16.
void Pattern(uint64_t offset, uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint64_t pos = offset + i, z = (pos >> 3) + 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    out[i] = static_cast<uint8_t>(z >> (8 * (pos & 7)));
  }
}

EchoServer::EchoServer(std::string address, uint16_t port) : address_(std::move(address)) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, address_.c_str(), &sa.sin_addr);
  socklen_t len = sizeof sa;
  bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  listen(fd_, 16);
  getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

// Shutting down the listening socket wakes the blocked accept4, so the acceptor returns and no
// connection is added after the join. Shutting down each connection then wakes its worker's recv.
// The descriptors are closed only after the joins, so no worker ever uses a closed descriptor.
EchoServer::~EchoServer() {
  shutdown(fd_, SHUT_RDWR);
  acceptor_.join();
  close(fd_);
  std::lock_guard lock(mu_);
  for (int c : conns_) shutdown(c, SHUT_RDWR);
  for (auto& t : workers_) t.join();
  for (int c : conns_) close(c);
}

void EchoServer::Accept() {
  for (;;) {
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mu_);
    conns_.push_back(c);
    // Each chunk is echoed before the next recv. At end of stream the worker writes the trailer
    // and half-closes.
    workers_.emplace_back([c] {
      std::vector<char> buf(256 * 1024);
      uint64_t total = 0;
      for (;;) {
        ssize_t n = recv(c, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        if (n == 0) break;
        total += static_cast<uint64_t>(n);
        if (!SendAll(c, buf.data(), static_cast<size_t>(n))) return;
      }
      std::string trailer = "total=" + std::to_string(total) + "\n";
      SendAll(c, trailer.data(), trailer.size());
      shutdown(c, SHUT_WR);
    });
  }
}

}  // namespace testsupport
