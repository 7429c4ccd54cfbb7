#include "support/impairer.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <queue>
#include <thread>

#include "support/netns.h"

namespace testsupport {

using Clock = ImpairPlan::Clock;
using std::chrono::microseconds;

bool ImpairPlan::Chance(double percent) {
  return percent > 0 && std::uniform_real_distribution<double>(0, 100)(random_) < percent;
}

std::vector<Clock::time_point> ImpairPlan::Admit(size_t bytes, Clock::time_point now) {
  counters_.packets++;
  if (Chance(impairment_.lossPercent)) {
    counters_.lost++;
    return {};
  }
  Clock::time_point leaves = now;
  if (impairment_.rateBitsPerSecond > 0) {
    // The packet waits for those ahead of it to be sent at the link's rate;
    // a full queue drops it, as a router's buffer would.
    const auto start = std::max(linkFreeAt_, now);
    const auto waiting = std::chrono::duration<double>(start - now).count();
    if (waiting * static_cast<double>(impairment_.rateBitsPerSecond) / 8 > static_cast<double>(impairment_.queueBytes)) {
      counters_.overflowed++;
      return {};
    }
    const double sendSeconds = static_cast<double>(bytes) * 8 / static_cast<double>(impairment_.rateBitsPerSecond);
    linkFreeAt_ = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(sendSeconds));
    leaves = linkFreeAt_;
  }
  leaves += impairment_.delay;
  if (impairment_.jitter.count() > 0) {
    leaves += microseconds(std::uniform_int_distribution<int64_t>(0, impairment_.jitter.count())(random_));
  }
  if (Chance(impairment_.reorderPercent)) {
    counters_.reordered++;
    leaves += impairment_.reorderGap;
  }
  if (Chance(impairment_.duplicatePercent)) {
    counters_.duplicated++;
    return {leaves, leaves + microseconds(50)};
  }
  return {leaves};
}

namespace {

struct Departure {
  Clock::time_point at;
  uint64_t order;  // keeps packets of one time in their order of arrival
  std::shared_ptr<const std::vector<uint8_t>> packet;
  bool operator>(const Departure& o) const { return at != o.at ? at > o.at : order > o.order; }
};

}  // namespace

struct Impairer::State {
  int tun = -1;
  int wake[2] = {-1, -1};
  std::mutex mu;
  ImpairPlan plan;
  std::thread thread;

  explicit State(Impairment impairment) : plan(impairment, std::random_device{}()) {}

  void Run() {
    std::priority_queue<Departure, std::vector<Departure>, std::greater<>> waiting;
    uint64_t order = 0;
    std::vector<uint8_t> buf(65536);
    for (;;) {
      const auto now = Clock::now();
      while (!waiting.empty() && waiting.top().at <= now) {
        const auto& p = *waiting.top().packet;
        (void)!write(tun, p.data(), p.size());  // a refused packet is a lost one
        waiting.pop();
      }
      timespec timeout{}, *until = nullptr;
      if (!waiting.empty()) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(waiting.top().at - now).count();
        timeout = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        until = &timeout;
      }
      pollfd fds[2] = {{tun, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (ppoll(fds, 2, until, nullptr) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      // Everything that waits in the device now, then back to the clock.
      for (int i = 0; i < 64; i++) {
        const ssize_t n = read(tun, buf.data(), buf.size());
        if (n <= 0) break;
        auto packet = std::make_shared<const std::vector<uint8_t>>(buf.begin(), buf.begin() + n);
        std::vector<Clock::time_point> times;
        {
          std::lock_guard lock(mu);
          times = plan.Admit(static_cast<size_t>(n), Clock::now());
        }
        for (auto t : times) waiting.push({t, order++, packet});
      }
    }
  }

  ~State() {
    if (thread.joinable()) {
      (void)!write(wake[1], "x", 1);
      thread.join();
    }
    for (int fd : {tun, wake[0], wake[1]}) {
      if (fd >= 0) close(fd);
    }
  }
};

Impairer::Impairer(std::shared_ptr<State> state) : state_(std::move(state)) {}
Impairer::~Impairer() = default;

std::unique_ptr<Impairer> Impairer::Start(const Netns& router, const std::vector<std::string>& interfaces,
                                          Impairment impairment, std::string* failure) {
  auto state = std::make_shared<State>(impairment);
  std::string error;
  // The device belongs to the namespace of the thread that makes it.
  router.Run([&] {
    state->tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (state->tun < 0) {
      error = std::string("open /dev/net/tun: ") + std::strerror(errno);
      return;
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, "imp0", IFNAMSIZ - 1);
    if (ioctl(state->tun, TUNSETIFF, &ifr) < 0) error = std::string("TUNSETIFF: ") + std::strerror(errno);
  });
  if (error.empty() && state->tun < 0) error = "could not join " + router.name();
  // Packets that come in on an impaired interface, and are not for the
  // router itself (the local table is looked at first), go to the device;
  // what the thread writes back comes in on imp0 and takes the main table.
  // The reverse-path filter would drop those as coming from the wrong side.
  std::string script =
      "ip link set imp0 up && sysctl -qw net.ipv4.ip_forward=1 net.ipv4.conf.all.rp_filter=0 "
      "net.ipv4.conf.default.rp_filter=0 net.ipv4.conf.imp0.rp_filter=0 && "
      "ip route add default dev imp0 table 100";
  for (const auto& ifname : interfaces) {
    script += " && sysctl -qw net.ipv4.conf." + ifname + ".rp_filter=0 && ip rule add iif " + ifname +
              " lookup 100";
  }
  if (error.empty() && !router.Exec(script, &error) && error.empty()) error = "could not route through imp0";
  if (error.empty() && pipe2(state->wake, O_CLOEXEC) < 0) error = std::string("pipe: ") + std::strerror(errno);
  if (!error.empty()) {
    if (failure) *failure = error;
    return nullptr;
  }
  state->thread = std::thread([s = state.get()] { s->Run(); });
  return std::unique_ptr<Impairer>(new Impairer(std::move(state)));
}

void Impairer::Set(const Impairment& impairment) {
  std::lock_guard lock(state_->mu);
  state_->plan.Set(impairment);
}

ImpairCounters Impairer::Counters() const {
  std::lock_guard lock(state_->mu);
  return state_->plan.counters();
}

}  // namespace testsupport
