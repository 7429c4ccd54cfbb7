// The link monitor watching a namespace whose links, addresses and routes
// the test changes: each change comes as a delta with the right verdict.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "net/netmon/monitor.h"
#include "support/netns.h"
#include "testing/loop.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Netns;

// A monitor of the namespace the calling thread is in, with what it reported.
class WatchedNamespace {
 public:
  explicit WatchedNamespace(const Netns& ns) : ns_(ns) {
    auto mon = netmon::Monitor::New(bus_, util::Logf());
    if (!mon) {
      ADD_FAILURE() << mon.error().Message();
      return;
    }
    mon_ = *mon;
    mon_->RegisterChangeCallback([this](const netmon::ChangeDelta& d) { deltas_.push_back(d); });
    mon_->Start();
  }
  ~WatchedNamespace() {
    if (mon_) mon_->Close();
    brimtest::RunLoop(io_, [bus = bus_]() -> boost::asio::awaitable<void> { co_await bus->Close(); });
  }
  bool ok() const { return mon_ != nullptr; }

  // Runs `command` in the namespace, then waits for the first new delta
  // whose new snapshot satisfies `done`.
  std::optional<netmon::ChangeDelta> Change(const std::string& command,
                                            const std::function<bool(const netmon::State&)>& done) {
    const size_t from = deltas_.size();
    if (!ns_.Exec(command)) {
      ADD_FAILURE() << "failed: " << command;
      return std::nullopt;
    }
    std::optional<netmon::ChangeDelta> found;
    brimtest::RunUntil(io_, [&] {
      for (size_t i = from; i < deltas_.size() && !found; i++) {
        if (done(*deltas_[i].New)) found = deltas_[i];
      }
      return found.has_value();
    });
    if (!found) ADD_FAILURE() << "no delta after: " << command << "; now " << mon_->InterfaceState()->String();
    return found;
  }

 private:
  const Netns& ns_;
  boost::asio::io_context io_;
  std::shared_ptr<eventbus::Bus> bus_ = eventbus::Bus::NewWithOptions(io_.get_executor());
  std::shared_ptr<netmon::Monitor> mon_;
  std::vector<netmon::ChangeDelta> deltas_;
};

bool HasPrefix(const netmon::State& st, const std::string& itf, const std::string& prefix) {
  auto it = st.InterfaceIPs.find(itf);
  if (it == st.InterfaceIPs.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const auto& p) { return p.String() == prefix; });
}

TEST(NetmonWatch, ChangesInANamespaceComeWithTheirVerdicts) {
  if (auto why = testsupport::NetnsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  testsupport::Network net;
  Netns& ns = net.Add("watch");
  ASSERT_TRUE(ns.Exec(
      "ip link add d1 type veth peer name p1 && ip link add d2 type veth peer name p2 && "
      "for l in p1 p2 d1 d2; do ip link set $l up; done && "
      "ip addr add 198.18.1.2/24 dev d1 && ip route add default via 198.18.1.1 dev d1"));

  ASSERT_TRUE(ns.Run([&] {
    WatchedNamespace w(ns);
    if (!w.ok()) return;

    // A second address where there was one already: interesting.
    auto d = w.Change("ip addr add 198.18.1.3/24 dev d1",
                      [](const netmon::State& s) { return HasPrefix(s, "d1", "198.18.1.3/24"); });
    if (!d) return;
    EXPECT_TRUE(d->InterfaceIPsChanged);
    EXPECT_TRUE(d->RebindLikelyRequired);
    EXPECT_FALSE(d->DefaultInterfaceChanged);
    EXPECT_EQ(d->DefaultRouteInterface, "d1");

    // The first routable address of an interface: reported, but nothing to
    // rebind for.
    d = w.Change("ip addr add 198.18.2.2/24 dev d2",
                 [](const netmon::State& s) { return HasPrefix(s, "d2", "198.18.2.2/24"); });
    if (!d) return;
    EXPECT_FALSE(d->InterfaceIPsChanged);
    EXPECT_FALSE(d->RebindLikelyRequired);

    // Removing an address of an interface with others: interesting.
    d = w.Change("ip addr del 198.18.1.3/24 dev d1",
                 [](const netmon::State& s) { return !HasPrefix(s, "d1", "198.18.1.3/24"); });
    if (!d) return;
    EXPECT_TRUE(d->InterfaceIPsChanged);
    EXPECT_TRUE(d->RebindLikelyRequired);

    // The default route moves to the other link.
    d = w.Change("ip route replace default via 198.18.2.1 dev d2",
                 [](const netmon::State& s) { return s.DefaultRouteInterface == "d2"; });
    if (!d) return;
    EXPECT_TRUE(d->DefaultInterfaceChanged);
    EXPECT_TRUE(d->RebindLikelyRequired);
    EXPECT_TRUE(d->DefaultInterfaceMaybeViable);
    EXPECT_FALSE(d->InterfaceIPsChanged);
    EXPECT_EQ(d->Old->DefaultRouteInterface, "d1");

    // That link goes down, its default route with it.
    d = w.Change("ip link set d2 down", [](const netmon::State& s) { return !s.Interfaces.at("d2").IsUp(); });
    if (!d) return;
    EXPECT_TRUE(d->InterfaceIPsChanged);
    EXPECT_TRUE(d->RebindLikelyRequired);
    EXPECT_EQ(d->New->DefaultRouteInterface, "");
    EXPECT_TRUE(d->New->HaveV4);  // d1 still has its address
  }));
}

}  // namespace
