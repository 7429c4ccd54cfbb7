// Plain TCP for tests: free ports, blocking connections with time limits,
// and an echo server that reports how much it received.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A TCP port of 127.0.0.1 that nothing listened on a moment ago.
int FreePort();

// Connects to address:port (IPv4); reads and writes time out after
// `timeout`. -1 when it cannot connect.
int Dial(const std::string& address, int port, std::chrono::seconds timeout = std::chrono::seconds(60));
// Connects to 127.0.0.1:port.
inline int Dial(int port, std::chrono::seconds timeout = std::chrono::seconds(60)) {
  return Dial("127.0.0.1", port, timeout);
}

bool SendAll(int fd, const void* data, size_t n);

// Reads until end of stream, an error or a time-out; *clean tells whether it
// was a plain end of stream.
std::string ReadToEnd(int fd, bool* clean = nullptr);

// Waits for the other end to end the connection (a close or a reset); false
// when it is still open after the read time-out.
bool Ended(int fd);

// One short exchange: send `message`, half-close, read to the end. Returns
// the reply, or nullopt when the connection failed or did not end cleanly.
std::optional<std::string> Exchange(int port, const std::string& message,
                                    std::chrono::seconds timeout = std::chrono::seconds(60));

// What an EchoServer answers to `message` sent and half-closed.
std::string Echoed(const std::string& message);

// A reproducible byte stream, so either end can check any range of it.
void Pattern(uint64_t offset, uint8_t* out, size_t n);

// It echoes everything it reads and, once the client has half-closed, writes
// "total=N\n" (N bytes received) and closes. The trailer can only arrive if
// the half-close crossed the path while the other direction stayed open.
// Its socket belongs to the network namespace of the thread that makes it.
class EchoServer {
 public:
  explicit EchoServer(std::string address = "127.0.0.1", uint16_t port = 0);
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  int port() const { return port_; }
  std::string target() const { return address_ + ":" + std::to_string(port_); }

 private:
  void Accept();
  std::string address_;
  int fd_ = -1, port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

}  // namespace testsupport
