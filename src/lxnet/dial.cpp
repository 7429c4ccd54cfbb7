/*
 * Dialling for the embedded node. Dial runs the start-up hook, waits in AwaitRunning until the
 * backend reports running, then hands the dial to the shared dialer. InstallMeshHooks gives that
 * dialer its peer test and the TCP and UDP dial functions that open connections in the userspace
 * stack. Those connections are bound to the node's own address of the target's family, and the
 * stack is reached only through a weak pointer.
 */
#include "lxnet/dial.h"

#include "util/format.h"

namespace lxnet {

namespace asio = boost::asio;
using util::netip::Addr;
using util::netip::AddrPort;

asio::awaitable<util::Error> AwaitRunning(util::Context ctx, const BackendState& backend) {
  if (!backend.State) co_return util::Error::New("lxnet: no backend");
  ipn::State state = backend.State();
  // The context is checked first on each round, and the state is re-read from backend.State after
  // each wait rather than taken from NextState. For NeedsLogin, Starting, Running this makes two
  // waits and then returns an empty error.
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
  // Start's error is returned before any waiting, so a failed start-up never consults the backend.
  util::Error waited = co_await AwaitRunning(ctx, deps.Backend);
  if (waited) co_return waited;
  if (!deps.Dialer) co_return util::Error::New("Dialer not initialized correctly");
  // The local copy keeps the dialer alive while UserDial is suspended.
  std::shared_ptr<lxdial::Dialer> dialer = deps.Dialer;
  co_return co_await dialer->UserDial(std::move(ctx), std::move(network), std::move(address));
}

void InstallMeshHooks(lxdial::Dialer& dialer, std::weak_ptr<netstack::Impl> stack,
                      std::function<bool(Addr)> is_peer, OwnAddrsFunc own_addrs) {
  // The service address is the node's own, answered inside the stack: a
  // dial to it must never leave on the host's network.
  dialer.SetPeerTest([is_peer = std::move(is_peer)](Addr a) { return netstack::IsServiceIP(a) || (is_peer && is_peer(a)); });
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
        // Once the stack is gone, the dial fails with a wrapped ErrClosed instead of touching it.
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
