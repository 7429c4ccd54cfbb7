// Two nodes against the real control server in one process: each registers
// with a pre-authorisation key, holds a map that lists the other, learns of
// the other's changes as per-peer deltas, and gets a full map again after the
// server restarts.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "control/controlclient/auto.h"
#include "testing/control.h"
#include "testing/loop.h"
#include "util/hostnet.h"

namespace controlclient {
namespace {

using namespace std::chrono_literals;

// An observer that records every status and every netmap delta it receives, so the test can poll
// them from the loop.
struct MeshNode : Observer {
  std::string name;
  std::vector<Status> statuses;
  std::vector<netmap::NodeMutation> deltas;
  std::shared_ptr<Auto> client;

  void SetControlClientStatus(Client*, const Status& s) override { statuses.push_back(s); }
  // It offers to take deltas and accepts each batch, so per-peer changes collect in deltas.
  bool OffersNetmapDelta() const override { return true; }
  bool UpdateNetmapDelta(const std::vector<netmap::NodeMutation>& m) override {
    deltas.insert(deltas.end(), m.begin(), m.end());
    return true;
  }
  // Returns the newest status that carries a map, skipping statuses without one.
  std::shared_ptr<const netmap::NetworkMap> Map() const {
    for (auto it = statuses.rbegin(); it != statuses.rend(); ++it)
      if (it->NetMap) return it->NetMap;
    return nullptr;
  }
  bool Sees(const std::string& peer_host) const {
    auto nm = Map();
    if (!nm) return false;
    for (const auto& p : nm->Peers)
      if (p->Hostinfo && p->Hostinfo->Hostname == peer_host) return true;
    return false;
  }
};

TEST(RegistryEndToEnd, TwoNodesSeeEachOtherGetDeltasAndSurviveAServerRestart) {
  asio::io_context io;
  controlserver::RegistryOptions ropts;
  controlserver::AuthKey key;
  key.digest = controlserver::DigestAuthKey("shared-key");
  ropts.AuthKeys = {key};
  ropts.DNSSuffix = "mesh.test";
  brimtest::InProcessControl control(io, ropts);
  ASSERT_TRUE(control.door);

  // Runs the shared io_context until the condition holds, for at most 20 seconds.
  auto run_until = [&](const std::function<bool()>& done) { return brimtest::RunUntil(io, done, 20s); };

  MeshNode alpha, beta;
  alpha.name = "alpha";
  beta.name = "beta";
  controlknobs::Knobs knobs_a, knobs_b;
  for (auto [node, knobs] : {std::pair{&alpha, &knobs_a}, std::pair{&beta, &knobs_b}}) {
    Options o;
    o.Executor = io.get_executor();
    o.ServerURL = control.URL();
    o.AuthKey = "shared-key";
    // Each node gets its own machine key, generated once and returned on every call.
    o.GetMachinePrivateKey = [k = key::NewMachine()]() -> util::Result<key::MachinePrivate> { return k; };
    o.Dialer = [](const util::Context& c, const std::string& a) { return util::DialTCP(c, a); };
    lantcfg::Hostinfo hi;
    hi.BackendLogID = "log-" + node->name;
    hi.Hostname = node->name;
    o.Hostinfo = hi;
    o.Observer = node;
    o.ControlKnobs = knobs;
    auto a = Auto::New(std::move(o));
    ASSERT_TRUE(a) << a.error().Message();
    node->client = *a;
    node->client->Login(LoginDefault);
  }

  ASSERT_TRUE(run_until([&] { return alpha.Sees("beta") && beta.Sees("alpha"); }));
  auto self_a = alpha.Map()->SelfNode;
  // The node's full name is its host name plus the registry's DNS suffix and a trailing dot.
  EXPECT_EQ(self_a.Name, "alpha.mesh.test.");
  EXPECT_FALSE(self_a.Addresses.empty());

  // beta reports new endpoints; alpha hears of them as a change to that peer alone.
  lantcfg::Endpoint ep;
  // An address from the documentation range; alpha must see it as the first endpoint of an
  // endpoints mutation.
  ep.Addr = *util::netip::AddrPort::Parse("192.0.2.7:41641");
  beta.client->UpdateEndpoints({ep});
  ASSERT_TRUE(run_until([&] {
    for (const auto& m : alpha.deltas)
      if (const auto* e = std::get_if<netmap::NodeMutationEndpoints>(&m.kind()))
        if (!e->Endpoints.empty() && e->Endpoints[0] == ep.Addr) return true;
    return false;
  }));

  // The control server restarts during the poll: the nodes dial again and
  // receive a full map once more.
  const size_t maps_before = alpha.statuses.size();
  // Stopping the server and briefly running the loop lets the open connections break before the
  // server comes back.
  control.door->Stop();
  io.run_for(50ms);
  brimtest::RunLoop(io, [&]() -> asio::awaitable<void> {
    util::Error err = co_await control.door->Restart();
    EXPECT_FALSE(err) << err.Message();
  });
  // Only statuses recorded after the restart count, and one of them must carry a map that lists
  // beta.
  ASSERT_TRUE(run_until([&] {
    for (size_t i = maps_before; i < alpha.statuses.size(); i++)
      if (alpha.statuses[i].NetMap && alpha.Sees("beta")) return true;
    return false;
  }));

  int stopped = 0;
  for (MeshNode* n : {&alpha, &beta}) {
    // Both shutdowns run as detached coroutines; the counter shows when each one has finished.
    asio::co_spawn(io, [](std::shared_ptr<Auto> c, int* count) -> asio::awaitable<void> {
      co_await c->Shutdown();
      ++*count;
    }(n->client, &stopped), asio::detached);
  }
  EXPECT_TRUE(run_until([&] { return stopped == 2; }));
  // Cancelling the server's context and running a little longer lets its tasks wind down before io
  // is destroyed.
  control.ctx.Cancel();
  io.run_for(100ms);
}

}  // namespace
}  // namespace controlclient
