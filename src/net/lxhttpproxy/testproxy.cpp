#include "net/lxhttpproxy/testproxy.h"

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include "util/hostport.h"

namespace lxhttpproxy {

namespace asio = boost::asio;

namespace {

// Copies one direction until a read fails. Bytes that arrive with the error are still forwarded,
// and then both ends are closed, so the opposite pump's read fails too.
asio::awaitable<void> PumpProxied(std::shared_ptr<util::Conn> from, std::shared_ptr<util::Conn> to) {
  std::array<char, 8192> buf;
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), util::kAwaitTuple);
    if (n > 0) co_await asio::async_write(*to, asio::buffer(buf.data(), n), util::kAwaitTuple);
    if (ec) break;
  }
  from->Close().IgnoreError();
  to->Close().IgnoreError();
}

}  // namespace

asio::awaitable<util::Result<std::shared_ptr<TestConnectProxy>>> TestConnectProxy::Start(asio::any_io_executor ex,
                                                                                          std::string target) {
  auto l = co_await util::ListenTCP(ex, "127.0.0.1:0");
  if (!l) co_return l.error();
  auto p = std::make_shared<TestConnectProxy>();
  p->listener_ = std::move(*l);
  p->port_ = std::stoi(util::SplitHostPort(p->listener_->Addr())->port);
  p->target = std::move(target);
  asio::co_spawn(ex, [p]() -> asio::awaitable<void> { co_await p->Serve(); }, asio::detached);
  co_return p;
}

void TestConnectProxy::Close() {
  if (listener_) listener_->Close().IgnoreError();
}

asio::awaitable<void> TestConnectProxy::Serve() {
  for (;;) {
    auto accepted = co_await listener_->Accept();
    if (!accepted) co_return;
    std::unique_ptr<util::Conn> raw = std::move(*accepted);
    if (tls) {
      auto t = co_await tlsdial::Accept(util::Context::Background(raw->get_executor()), std::move(raw), tls);
      if (!t) continue;
      raw = std::move(*t);
    }
    std::shared_ptr<util::Conn> in(std::move(raw));
    std::string head;
    char c;
    // Reads one byte at a time so that nothing past the blank line is consumed; the bytes after
    // the head belong to the tunnel.
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto [ec, n] = co_await in->async_read_some(asio::buffer(&c, 1), util::kAwaitTuple);
      if (ec) break;
      head += c;
    }
    request = head;
    requests++;
    if (!refusal.empty()) {
      co_await asio::async_write(*in, asio::buffer(refusal), util::kAwaitTuple);
      in->Close().IgnoreError();
      continue;
    }
    auto out = co_await util::DialTCP(util::Context::Background(in->get_executor()), target);
    if (!out) {
      in->Close().IgnoreError();
      continue;
    }
    std::shared_ptr<util::Conn> o(std::move(*out));
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await asio::async_write(*in, asio::buffer(ok), util::kAwaitTuple);
    asio::co_spawn(in->get_executor(), PumpProxied(in, o), asio::detached);
    asio::co_spawn(in->get_executor(), PumpProxied(o, in), asio::detached);
  }
}

}  // namespace lxhttpproxy
