/*
 * Connects Dial and Accept through a queue of offers. Dial makes a pipe, queues the server half
 * with its own event, sets offered_, and suspends until an Accept takes the offer, the listener
 * closes, or the caller's context ends. Accept takes the oldest offer, marks it taken, wakes its
 * dialer and returns the server half. Close cancels closed_, which wakes any waiting Accept or
 * Dial.
 */
#include "net/memnet/listener.h"

#include "net/memnet/memnet.h"
#include "util/format.h"

namespace memnet {

Listener::Listener(boost::asio::any_io_executor executor, std::string address)
    : executor_(executor),
      address_(std::move(address)),
      offered_(executor),
      closed_(util::Context::Background(executor).WithCancel()) {}

boost::asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> Listener::Dial(util::Context ctx,
                                                                                std::string network,
                                                                                std::string address) {
  // The network must end in "tcp", so "tcp" and "tcp4" pass and "udp" fails; the length check
  // keeps the compare inside the string.
  if (network.size() < 3 || network.compare(network.size() - 3, 3, "tcp") != 0)
    co_return util::Errorf("dial %s %s: unknown network %s", network, address, network);
  if (address != address_) co_return util::Errorf("dial %s %s: invalid address", network, address);
  if (closed_.Done()) co_return util::Error::Wrap("dial: use of closed network connection", util::ErrClosed());

  // The two ends are named after the listener address, with "|0" for the client and "|1" for the
  // server.
  auto [client, server] = Pipe(executor_, address_ + "|0", address_ + "|1", kPipeBufferSize);
  auto offer = std::make_shared<Offer>();
  offer->server_half = std::move(server);
  offer->taken_event = std::make_shared<util::Event>(executor_);
  offers_.push_back(offer);
  offered_.Set();

  // Wait until accepted, the listener closes, or the caller gives up.
  util::Context wait = ctx.WithCancel();
  // Closing the listener cancels this wait as well, so a pending Dial doesn't outlive the
  // listener.
  auto on_close = closed_.OnDone([wait] { wait.Cancel(); });
  co_await offer->taken_event->Wait(&wait);
  if (offer->taken) co_return std::move(client);
  // The offer was never taken, so it is withdrawn so that no later Accept can return it, and the
  // client half is closed.
  std::erase(offers_, offer);
  client->Close().IgnoreError();
  // The closed-listener error is reported only if the caller's own context is still live;
  // otherwise the caller's cancellation error wins.
  if (closed_.Done() && !ctx.Done())
    co_return util::Error::Wrap("dial: use of closed network connection", util::ErrClosed());
  co_return ctx.Err();
}

boost::asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> Listener::Accept() {
  while (offers_.empty()) {
    if (closed_.Done()) co_return util::Error::Wrap("accept: use of closed network connection", util::ErrClosed());
    co_await offered_.Wait(&closed_);
  }
  auto offer = offers_.front();
  offers_.pop_front();
  // Setting offered_ again while offers remain lets another waiting Accept wake.
  if (!offers_.empty()) offered_.Set();  // more are waiting
  offer->taken = true;
  offer->taken_event->Set();
  co_return std::move(offer->server_half);
}

util::Error Listener::Close() {
  closed_.Cancel();
  return {};
}

}  // namespace memnet
