// A small TCP tool for the demo and the throughput benchmark, so that neither
// needs nc, socat or python on the machine.
//
//   brimfolio-tcptool echo HOST:PORT     echo every connection back; after the
//                                        client's half-close, close our side
//   brimfolio-tcptool sink HOST:PORT     read every connection to its end, then
//                                        close it
//   brimfolio-tcptool send HOST:PORT N   send N bytes, half-close, wait for the
//                                        peer to close; prints
//                                        "bytes=N seconds=S mbps=M" (MB/s, 10^6)
//   brimfolio-tcptool chat HOST:PORT     copy stdin to the connection,
//                                        half-close, copy the reply to stdout
//   brimfolio-tcptool rtt HOST:PORT N    over one connection to an echo
//                                        server, send 1 byte and wait for it
//                                        N times; prints "count=N
//                                        median_us=M p90_us=P max_us=X"
//
// The servers print "listening HOST:PORT" on stdout once they accept (PORT 0
// picks a free port) and run until they are killed.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/tcp.h"

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "brimfolio-tcptool: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

sockaddr_in Parse(const std::string& hostport) {
  auto colon = hostport.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (colon == std::string::npos) {
    errno = EINVAL;
    Die("address " + hostport + " has no port");
  }
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(hostport.c_str() + colon + 1)));
  std::string host = hostport.substr(0, colon);
  if (host.empty()) host = "127.0.0.1";
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    errno = EINVAL;
    Die("address " + hostport + " is not IPv4 HOST:PORT");
  }
  return sa;
}

void Serve(const std::string& addr, bool echo) {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa = Parse(addr);
  if (bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) Die("bind " + addr);
  if (listen(ls, 64) != 0) Die("listen");
  socklen_t len = sizeof sa;
  getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len);
  char host[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &sa.sin_addr, host, sizeof host);
  std::printf("listening %s:%u\n", host, ntohs(sa.sin_port));
  std::fflush(stdout);
  for (;;) {
    int c = accept(ls, nullptr, nullptr);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      Die("accept");
    }
    std::thread([c, echo] {
      std::vector<char> buf(256 * 1024);
      for (;;) {
        ssize_t n = recv(c, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (echo && !testsupport::SendAll(c, buf.data(), static_cast<size_t>(n))) break;
      }
      close(c);
    }).detach();
  }
}

int Connect(const std::string& addr) {
  sockaddr_in sa = Parse(addr);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) Die("connect " + addr);
  return fd;
}

int Send(const std::string& addr, unsigned long long total) {
  auto start = std::chrono::steady_clock::now();
  int fd = Connect(addr);
  std::vector<char> buf(256 * 1024);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<char>(i * 131 + 7);
  unsigned long long left = total;
  while (left > 0) {
    size_t n = left < buf.size() ? static_cast<size_t>(left) : buf.size();
    if (!testsupport::SendAll(fd, buf.data(), n)) Die("send");
    left -= n;
  }
  shutdown(fd, SHUT_WR);
  // The sink closes only after it has read everything: its close is the
  // moment the last byte arrived.
  char b[4096];
  while (recv(fd, b, sizeof b, 0) > 0) {
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(fd);
  std::printf("bytes=%llu seconds=%.3f mbps=%.1f\n", total, seconds, total / seconds / 1e6);
  return 0;
}

// Round trips of one byte each, on one connection with Nagle off, so each
// byte leaves at once and only the path's own delays count.
int Rtt(const std::string& addr, unsigned long count) {
  int fd = Connect(addr);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<double> micros;
  micros.reserve(count);
  for (unsigned long i = 0; i < count; ++i) {
    const char out = static_cast<char>('a' + i % 26);
    char in = 0;
    auto start = std::chrono::steady_clock::now();
    if (!testsupport::SendAll(fd, &out, 1)) Die("send");
    ssize_t n;
    while ((n = recv(fd, &in, 1, 0)) < 0 && errno == EINTR) {
    }
    if (n != 1) Die("the echo ended early");
    if (in != out) {
      errno = EPROTO;
      Die("the echo answered another byte");
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  close(fd);
  if (micros.empty()) return 0;
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<size_t>(q * static_cast<double>(micros.size() - 1))]; };
  std::printf("count=%zu median_us=%.1f p90_us=%.1f max_us=%.1f\n", micros.size(), at(0.5), at(0.9), micros.back());
  return 0;
}

int Chat(const std::string& addr) {
  int fd = Connect(addr);
  std::thread up([fd] {
    char b[4096];
    for (;;) {
      ssize_t n = read(0, b, sizeof b);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !testsupport::SendAll(fd, b, static_cast<size_t>(n))) break;
    }
    shutdown(fd, SHUT_WR);
  });
  char b[4096];
  for (;;) {
    ssize_t n = recv(fd, b, sizeof b, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (fwrite(b, 1, static_cast<size_t>(n), stdout) != static_cast<size_t>(n)) break;
  }
  std::fflush(stdout);
  up.join();
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string mode = argc > 1 ? argv[1] : "";
  if ((mode == "echo" || mode == "sink") && argc == 3) {
    Serve(argv[2], mode == "echo");
  } else if (mode == "send" && argc == 4) {
    return Send(argv[2], std::strtoull(argv[3], nullptr, 10));
  } else if (mode == "chat" && argc == 3) {
    return Chat(argv[2]);
  } else if (mode == "rtt" && argc == 4) {
    return Rtt(argv[2], std::strtoul(argv[3], nullptr, 10));
  }
  std::fprintf(stderr,
               "usage: brimfolio-tcptool echo|sink HOST:PORT\n"
               "       brimfolio-tcptool send HOST:PORT BYTES\n"
               "       brimfolio-tcptool chat HOST:PORT\n"
               "       brimfolio-tcptool rtt HOST:PORT COUNT\n");
  return 2;
}
