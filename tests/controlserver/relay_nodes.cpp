/*
 * Runs test nodes on one io_context. StartLogin builds an Auto control client whose observer is
 * the RegisteredNode, which keeps the last network map and non-zero private node key it heard.
 * ShutDown spawns one shutdown task per client and runs the loop until every task finishes.
 * RelayPeers makes relay clients for one fixed region and runs each receive or send as a detached
 * coroutine. Send and Wait then run the loop until the shared result is filled or 20 seconds pass.
 */
#include "relay_nodes.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "testing/loop.h"
#include "util/hostnet.h"

namespace relaytest {

using namespace std::chrono_literals;

void RegisteredNode::SetControlClientStatus(controlclient::Client*, const controlclient::Status& s) {
  // A status without a map leaves the earlier map in place, so Registered stays true once it has
  // been true.
  if (s.NetMap) map = s.NetMap;
  // A zero key is skipped so a later status cannot clear a key already learned.
  if (s.Persist && !s.Persist->PrivateNodeKey.IsZero()) nodeKey = s.Persist->PrivateNodeKey;
}

util::Error StartLogin(asio::io_context& io, RegisteredNode& node, const std::string& hostname,
                       const LoginOptions& options) {
  controlclient::Options o;
  o.Executor = io.get_executor();
  o.ServerURL = options.url;
  o.AuthKey = options.authKey;
  o.Logf = options.logf;
  o.ExtraRootCAs = options.extraRootsPEM;
  // The machine key is made once, when the lambda is built, so every call returns the same key.
  o.GetMachinePrivateKey = [k = key::NewMachine()]() -> util::Result<key::MachinePrivate> { return k; };
  o.Dialer = [](const util::Context& c, const std::string& a) { return util::DialTCP(c, a); };
  lantcfg::Hostinfo hi;
  hi.Hostname = hostname;
  hi.BackendLogID = "log-" + hostname;
  o.Hostinfo = hi;
  // The client keeps a pointer to `node`, so `node` must outlive the client.
  o.Observer = &node;
  auto client = controlclient::Auto::New(std::move(o));
  // On failure `node.client` is left as it was.
  if (!client) return client.error();
  node.client = *client;
  // Login only starts the exchange; it moves on only while the loop runs.
  node.client->Login(controlclient::LoginDefault);
  return {};
}

bool ShutDown(asio::io_context& io, const std::vector<RegisteredNode*>& nodes) {
  size_t stopped = 0;
  for (RegisteredNode* n : nodes) {
    // The client is passed by value, so it stays alive until its Shutdown completes.
    asio::co_spawn(io, [](std::shared_ptr<controlclient::Auto> c, size_t* count) -> asio::awaitable<void> {
      co_await c->Shutdown();
      ++*count;
    }(n->client, &stopped), asio::detached);
  }
  // With an empty `nodes`, 0 == 0 holds at once and the call returns true.
  return brimtest::RunUntil(io, [&] { return stopped == nodes.size(); }, 20s);
}

std::unique_ptr<zezehttp::Client> RelayPeers::Connect(const key::NodePrivate& key) const {
  // The region is copied into the lambda, so this client always uses the same region.
  auto c = std::make_unique<zezehttp::Client>(io_.get_executor(), key, util::Logf(), [r = region_] { return r; });
  c->PlainHTTP = false;
  return c;
}

std::shared_ptr<Received> RelayPeers::Receive(zezehttp::Client& c) const {
  auto out = std::make_shared<Received>();
  // `c` is captured by reference and must live until RecvDetail completes; `out` stays empty until
  // then.
  asio::co_spawn(io_, [&c, out]() -> asio::awaitable<void> { *out = co_await c.RecvDetail(); }, asio::detached);
  return out;
}

util::Error RelayPeers::Send(zezehttp::Client& from, const key::NodePublic& to, std::vector<uint8_t> packet) const {
  auto sent = std::make_shared<std::optional<util::Error>>();
  asio::co_spawn(io_, [&from, sent, to, p = std::move(packet)]() -> asio::awaitable<void> {
    *sent = co_await from.Send(to, p);
  }, asio::detached);
  brimtest::RunUntil(io_, [&] { return sent->has_value(); }, 20s);
  // If 20 seconds pass with no result, the caller gets a "send did not finish" error.
  return sent->value_or(util::Error::New("send did not finish"));
}

bool RelayPeers::Wait(const std::shared_ptr<Received>& got) const {
  return brimtest::RunUntil(io_, [&] { return got->has_value(); }, 20s);
}

}  // namespace relaytest
