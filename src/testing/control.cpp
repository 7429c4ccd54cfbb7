#include "testing/control.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "cmd/brimfolio-control/app.h"
#include "cmd/brimfolio-control/handler.h"
#include "cmd/brimfolio-control/status.h"
#include "testing/loop.h"
#include "util/hostport.h"

namespace brimtest {

// Members initialise in declaration order, so tls_ reads options.TLS before options is moved into
// door_.
LoopbackDoor::LoopbackDoor(util::Context ctx, controlserver::Options options)
    : ctx_(ctx),
      serving_(ctx.WithCancel()),
      tls_(options.TLS != nullptr),
      door_(std::make_shared<controlserver::FrontDoor>(std::move(options))) {}

asio::awaitable<util::Result<std::unique_ptr<LoopbackDoor>>> LoopbackDoor::Start(util::Context ctx,
                                                                                   controlserver::Options options) {
  std::unique_ptr<LoopbackDoor> door(new LoopbackDoor(ctx, std::move(options)));
  // Port 0 lets the system pick a free port; Listen records the one actually bound.
  if (util::Error err = co_await door->Listen("127.0.0.1:0")) co_return err;
  co_return std::move(door);
}

std::unique_ptr<LoopbackDoor> LoopbackDoor::Open(asio::io_context& io, util::Context ctx,
                                                 controlserver::Options options) {
  std::unique_ptr<LoopbackDoor> door;
  RunLoop(io, [&]() -> asio::awaitable<void> {
    auto started = co_await Start(ctx, std::move(options));
    EXPECT_TRUE(started) << started.error().Message();
    if (started) door = std::move(*started);
  });
  return door;
}

asio::awaitable<util::Error> LoopbackDoor::Listen(std::string addr) {
  auto executor = co_await asio::this_coro::executor;
  auto listener = co_await util::ListenTCP(executor, addr);
  if (!listener) co_return listener.error();
  listener_ = std::move(*listener);
  addr_ = listener_->Addr();
  // The task keeps what it serves with alive, whenever the door goes.
  asio::co_spawn(
      executor,
      [](std::shared_ptr<controlserver::FrontDoor> door, std::shared_ptr<util::Listener> listener,
         util::Context ctx) -> asio::awaitable<void> { (void)co_await door->Serve(ctx, *listener); }(
          door_, listener_, serving_),
      asio::detached);
  co_return util::Error();
}

std::string LoopbackDoor::Port() const {
  auto hp = util::SplitHostPort(addr_);
  // Gives "" when addr_ does not split, as before any successful Listen.
  return hp ? hp->port : "";
}

void LoopbackDoor::Stop() {
  serving_.Cancel();
  if (listener_) (void)listener_->Close();
}

asio::awaitable<util::Error> LoopbackDoor::Restart() {
  Stop();
  // The old serving context is cancelled for good, so a fresh child of ctx_ is needed. Listening
  // again on addr_ keeps the same port and URL, or returns the listen error if the port cannot be
  // bound.
  serving_ = ctx_.WithCancel();
  co_return co_await Listen(addr_);
}

InProcessControl::InProcessControl(asio::io_context& io, controlserver::RegistryOptions options)
    : ctx(util::Context::Background(io.get_executor()).WithCancel()) {
  auto opened = controlserver::Registry::Open(io.get_executor(), std::move(options));
  EXPECT_TRUE(opened) << opened.error().Message();
  // On failure, registry, relay and door stay unset.
  if (!opened) return;
  registry = *opened;
  controlserver::relay::Options relay_options;
  relay_options.PrivateKey = key::NewNode();
  // The check holds no ownership of the registry; once the registry is gone, every client is
  // refused.
  relay_options.AllowClient = [reg = std::weak_ptr<controlserver::Registry>(registry)](const key::NodePublic& k) {
    auto r = reg.lock();
    return r && r->KnowsNodeKey(k);
  };
  relay = std::make_shared<controlserver::relay::Server>(std::move(relay_options));
  controlserver::Options door_options;
  door_options.MachineKey = key::NewMachine();
  door_options.NoiseHandler = controlserver::NewNoiseHandler(registry, controlserver::HandlerOptions{});
  door_options.OtherUpgrade =
      controlserver::NewStatusHandler(registry, controlserver::relay::MakeUpgradeHandler(relay, ctx));
  door = LoopbackDoor::Open(io, ctx, std::move(door_options));
  // The relay map points nodes at this door's own address, and is set only when the door opened.
  if (door) registry->SetZEZEMap(controlserver::OwnRelayMap(door->Addr(), ""));
}

}  // namespace brimtest
