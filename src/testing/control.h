// The control server in the test's own process: its front door on a
// loopback port, and the whole of brimfolio-control (registry, relay and
// front door) wired as the program wires them.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "cmd/brimfolio-control/registry.h"
#include "cmd/brimfolio-control/relay/relay.h"
#include "cmd/brimfolio-control/server.h"
#include "util/context.h"
#include "util/hostnet.h"

namespace brimtest {

namespace asio = boost::asio;

// A front door serving on a loopback port until it goes away or `ctx` ends.
class LoopbackDoor {
 public:
  // Listens on a free port of 127.0.0.1 and serves `options` there.
  static asio::awaitable<util::Result<std::unique_ptr<LoopbackDoor>>> Start(util::Context ctx,
                                                                              controlserver::Options options);
  // The same from outside the loop: runs `io` until the door listens, and
  // fails the test (giving null) when it cannot.
  static std::unique_ptr<LoopbackDoor> Open(asio::io_context& io, util::Context ctx, controlserver::Options options);
  ~LoopbackDoor() { serving_.Cancel(); }

  std::string Addr() const { return addr_; }  // "127.0.0.1:port"
  std::string Port() const;
  std::string URL() const { return (tls_ ? "https://" : "http://") + addr_; }

  // Stops serving and closes the listener, as a server that goes down.
  void Stop();
  // Listens on the same address again and serves, as the server coming back.
  asio::awaitable<util::Error> Restart();

 private:
  LoopbackDoor(util::Context ctx, controlserver::Options options);
  asio::awaitable<util::Error> Listen(std::string addr);

  util::Context ctx_, serving_;
  bool tls_;
  std::shared_ptr<controlserver::FrontDoor> door_;
  std::shared_ptr<util::Listener> listener_;
  std::string addr_;
};

// brimfolio-control in this process, serving plain HTTP on loopback: its
// registry, its relay (for registered nodes only, named in every map) and
// its front door, until it goes away.
struct InProcessControl {
  InProcessControl(asio::io_context& io, controlserver::RegistryOptions options);
  ~InProcessControl() { ctx.Cancel(); }
  std::string URL() const { return door->URL(); }

  util::Context ctx;
  std::shared_ptr<controlserver::Registry> registry;
  std::shared_ptr<controlserver::relay::Server> relay;
  std::unique_ptr<LoopbackDoor> door;
};

}  // namespace brimtest
