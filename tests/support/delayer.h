// A userspace link delay for namespace tests (the test kernels have no
// netem): forwards UDP datagrams and TCP streams from a listen address to a
// target, holding everything for a set time in each direction, so that a
// path through it has a round trip longer by twice that.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

namespace testsupport {

struct DelayRule {
  enum class Proto { UDP, TCP } proto = Proto::UDP;
  std::string listen;  // "IP:PORT"
  std::string target;  // "IP:PORT"
};

class Delayer {
 public:
  // Binds every rule's listen address; throws boost::system::system_error
  // when one cannot be bound.
  Delayer(boost::asio::io_context& io, std::chrono::milliseconds delay, const std::vector<DelayRule>& rules);
  ~Delayer();

  // Changes the delay of what arrives from now on, on any thread; what waits
  // already keeps its time, and nothing overtakes it.
  void SetDelay(std::chrono::milliseconds delay);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace testsupport
