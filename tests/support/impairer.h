// A userspace link impairment for namespace tests (the test kernels have no
// netem). A router namespace sends every packet it forwards between the
// interfaces it is given through a TUN device; a thread reads each packet
// there, decides by an ImpairPlan when (and whether, and how often) it
// leaves, and writes it back into the TUN device, from where the kernel
// routes it on. Whatever the protocol, a path through the router then has
// the plan's delay, jitter, loss, reordering, duplication and rate.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace testsupport {

class Netns;

struct Impairment {
  std::chrono::microseconds delay{0};
  std::chrono::microseconds jitter{0};  // each packet: up to this much more
  double lossPercent = 0;
  // A reordered packet is held `reorderGap` longer, so the packets behind
  // it overtake it.
  double reorderPercent = 0;
  std::chrono::microseconds reorderGap{std::chrono::milliseconds(4)};
  double duplicatePercent = 0;
  uint64_t rateBitsPerSecond = 0;  // 0: no limit
  // With a rate: what may wait for the link before more is dropped.
  size_t queueBytes = 128 * 1024;
};

struct ImpairCounters {
  uint64_t packets = 0;     // read from the TUN device
  uint64_t lost = 0;        // dropped at random
  uint64_t overflowed = 0;  // dropped because the rate's queue was full
  uint64_t reordered = 0, duplicated = 0;
};

// What happens to each packet; no I/O, no clock of its own.
class ImpairPlan {
 public:
  using Clock = std::chrono::steady_clock;
  ImpairPlan(Impairment impairment, uint64_t seed) : impairment_(impairment), random_(seed) {}

  // When a packet of `bytes` that arrives at `now` leaves: no time when it
  // is dropped, two when it is duplicated.
  std::vector<Clock::time_point> Admit(size_t bytes, Clock::time_point now);
  void Set(const Impairment& impairment) { impairment_ = impairment; }
  const ImpairCounters& counters() const { return counters_; }

 private:
  bool Chance(double percent);

  Impairment impairment_;
  std::mt19937_64 random_;
  ImpairCounters counters_;
  Clock::time_point linkFreeAt_{};  // when the rate-limited link is idle again
};

class Impairer {
 public:
  // Starts impairing what `router` forwards between `interfaces` (IPv4),
  // through a TUN device "imp0" made in it. Fails with *failure set when
  // the device or its routes cannot be made.
  static std::unique_ptr<Impairer> Start(const Netns& router, const std::vector<std::string>& interfaces,
                                         Impairment impairment, std::string* failure);
  ~Impairer();
  Impairer(const Impairer&) = delete;
  Impairer& operator=(const Impairer&) = delete;

  // From the next packet on; what waits keeps its time.
  void Set(const Impairment& impairment);
  ImpairCounters Counters() const;

 private:
  struct State;
  explicit Impairer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace testsupport
