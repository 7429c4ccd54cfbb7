#include "lxnet/dial.h"

#include <cctype>

#include "net/lxaddr/lxaddr.h"
#include "util/format.h"

namespace lxnet {

namespace asio = boost::asio;
using util::netip::Addr;
using util::netip::AddrPort;

namespace {

std::string CanonicalName(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (out.ends_with('.')) out.pop_back();
  return out;
}

// The node's address that suits the network.
std::optional<Addr> AddressFor(const lantcfg::Node& node, std::string_view network) {
  std::optional<Addr> first4, first6;
  for (const auto& p : node.Addresses) {
    if (p.addr().Is4() && !first4) first4 = p.addr();
    if (p.addr().Is6() && !first6) first6 = p.addr();
  }
  if (network.ends_with('4')) return first4;
  if (network.ends_with('6')) return first6;
  return first4 ? first4 : first6;
}

bool HasAddress(const lantcfg::Node& node, Addr addr) {
  return std::any_of(node.Addresses.begin(), node.Addresses.end(),
                     [&](const util::netip::Prefix& p) { return p.addr() == addr; });
}

}  // namespace

asio::awaitable<util::Error> AwaitRunning(util::Context ctx, const BackendState& backend) {
  if (!backend.State) co_return util::Error::New("lxnet: no backend");
  ipn::State state = backend.State();
  for (;;) {
    if (ctx.Done()) co_return ctx.Err();
    if (state == ipn::State::Running) co_return util::Error();
    if (state != ipn::State::NeedsLogin && state != ipn::State::Starting)
      co_return util::Errorf("lxnet: backend in state %v", state);
    auto next_state = backend.NextState;
    if (!next_state) co_return util::Errorf("lxnet: backend in state %v", state);
    auto next = co_await next_state(ctx, state);
    if (!next) co_return next.error();
    state = backend.State();
  }
}

asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> Dial(util::Context ctx, std::string network,
                                                                std::string address, const DialDeps& deps) {
  if (deps.Start) {
    if (util::Error err = deps.Start()) co_return err;
  }
  util::Error waited = co_await AwaitRunning(ctx, deps.Backend);
  if (waited) co_return waited;
  if (!deps.Dialer) co_return util::Error::New("Dialer not initialized correctly");
  std::shared_ptr<lxdial::Dialer> dialer = deps.Dialer;
  co_return co_await dialer->UserDial(std::move(ctx), std::move(network), std::move(address));
}

const lantcfg::Node* PeerForIP(const netmap::NetworkMap& nm, Addr addr) {
  if (lxaddr::IsMeshIP(addr)) {
    if (HasAddress(nm.SelfNode, addr)) return &nm.SelfNode;
    for (const auto& peer : nm.Peers)
      if (HasAddress(*peer, addr)) return peer.get();
    return nullptr;
  }
  const lantcfg::Node* best = nullptr;
  int best_bits = -1;
  for (const auto& peer : nm.Peers) {
    const auto& routes = peer->AllowedIPs.empty() ? peer->Addresses : peer->AllowedIPs;
    for (const auto& route : routes) {
      if (route.Contains(addr) && route.bits() > best_bits) {
        best = peer.get();
        best_bits = route.bits();
      }
    }
  }
  return best;
}

std::optional<Addr> LookupMeshName(const netmap::NetworkMap& nm, std::string_view name, std::string_view network) {
  std::string wanted = CanonicalName(name);
  if (wanted.empty()) return std::nullopt;
  std::string suffix = nm.MeshDNSSuffix();
  auto matches = [&](const std::string& full) {
    return !full.empty() && (full == wanted || (!suffix.empty() && full == wanted + "." + suffix));
  };
  if (matches(CanonicalName(nm.SelfNode.Name))) return AddressFor(nm.SelfNode, network);
  for (const auto& peer : nm.Peers)
    if (matches(CanonicalName(peer->Name))) return AddressFor(*peer, network);
  for (const auto& record : nm.DNS.ExtraRecords) {
    if (!matches(CanonicalName(record.Name))) continue;
    auto addr = Addr::Parse(record.Value);
    if (!addr) continue;
    if ((network.ends_with('4') && !addr->Is4()) || (network.ends_with('6') && !addr->Is6())) continue;
    return *addr;
  }
  return std::nullopt;
}

void InstallMeshHooks(lxdial::Dialer& dialer, std::weak_ptr<netstack::Impl> stack,
                      std::function<bool(Addr)> is_peer, OwnAddrsFunc own_addrs) {
  dialer.SetPeerTest(std::move(is_peer));
  // The own address of the target's family, or why there is none.
  auto local_for = [own_addrs](AddrPort target, std::string_view proto) -> util::Result<Addr> {
    auto [v4, v6] = own_addrs ? own_addrs() : std::pair<Addr, Addr>();
    Addr local = target.addr().Is4() ? v4 : v6;
    if (!local.IsValid())
      return util::Errorf("dial %s %v: this node has no mesh address of that family", proto, target);
    return local;
  };
  dialer.SetNetstackDialTCP(
      [stack, local_for](util::Context ctx, AddrPort target) -> asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> {
        std::shared_ptr<netstack::Impl> impl = stack.lock();
        if (!impl) co_return util::Errorf("dial tcp %v: %w", target, util::ErrClosed());
        auto local = local_for(target, "tcp");
        if (!local) co_return local.error();
        co_return co_await impl->DialContextTCPWithBind(std::move(ctx), *local, target);
      });
  dialer.SetNetstackDialUDP([stack, local_for](AddrPort target) -> util::Result<std::unique_ptr<util::Conn>> {
    std::shared_ptr<netstack::Impl> impl = stack.lock();
    if (!impl) return util::Errorf("dial udp %v: %w", target, util::ErrClosed());
    auto local = local_for(target, "udp");
    if (!local) return local.error();
    return impl->DialContextUDPWithBind(*local, target);
  });
}

}  // namespace lxnet
