// For tests: two nodes' stack glues joined back to back on one loop, as if
// WireGuard carried every packet of one to the other unchanged.
#pragma once

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "testing/loop.h"
#include "testing/stream.h"
#include "types/netmap/netmap.h"
#include "util/event.h"
#include "wgengine/netstack/impl.h"

namespace netstack::testing {

namespace asio = boost::asio;

inline util::netip::Addr IP(std::string_view text) { return *util::netip::Addr::Parse(text); }
inline util::netip::AddrPort AP(std::string_view text) { return *util::netip::AddrPort::Parse(text); }

// A map whose own node has the given addresses ("100.64.0.1/32", ...).
inline netmap::NetworkMap MapWithSelf(std::vector<std::string> prefixes) {
  netmap::NetworkMap nm;
  for (const auto& p : prefixes) nm.SelfNode.Addresses.push_back(*util::netip::Prefix::Parse(p));
  return nm;
}

inline bool ToServiceIP(std::span<const uint8_t> p) {
  if (p.size() >= 20 && (p[0] >> 4) == 4) return p[16] == 100 && p[17] == 100 && p[18] == 100 && p[19] == 100;
  if (p.size() >= 40 && (p[0] >> 4) == 6) {
    std::array<uint8_t, 16> dst;
    std::memcpy(dst.data(), p.data() + 24, 16);
    return util::netip::Addr::V6(dst) == ServiceIPv6();
  }
  return false;
}

struct ImplLink {
  asio::io_context io;
  std::vector<std::string> log;
  std::shared_ptr<Impl> a, b;
  // Sees each packet before it crosses; returning false drops it.
  std::function<bool(std::span<const uint8_t>)> a_to_b, b_to_a;
  size_t crossed = 0;

  explicit ImplLink(Config base = {}) {
    base.Logf = util::Logf([this](std::string_view line) { log.emplace_back(line); });
    a = *Impl::Create(io.get_executor(), base);
    b = *Impl::Create(io.get_executor(), base);
    a->UpdateNetstackIPs(MapWithSelf({"100.64.0.1/32", "fd7a:115c:a1e0::1/128"}));
    b->UpdateNetstackIPs(MapWithSelf({"100.64.0.2/32", "fd7a:115c:a1e0::2/128"}));
    // A's packets for the service address reach B from its host side, as
    // if A were B's host; B's packets to the host side reach A.
    a->SetWriteToWireGuard([this](std::span<const uint8_t> p) {
      ++crossed;
      if (a_to_b && !a_to_b(p)) return;
      if (!ToServiceIP(p) || !b->HandleLocalPacket(p)) b->InjectInbound(p);
    });
    b->SetWriteToHost([this](std::span<const uint8_t> p) { a->InjectInbound(p); });
    b->SetWriteToWireGuard([this](std::span<const uint8_t> p) {
      ++crossed;
      if (!b_to_a || b_to_a(p)) a->InjectInbound(p);
    });
  }

  // Ends what is still under way (dials waiting for an answer) before the
  // loop goes away.
  ~ImplLink() {
    // What tests install refers to their locals, which are gone by now.
    a_to_b = b_to_a = nullptr;
    for (Impl* impl : {a.get(), b.get()}) {
      impl->SetTCPHandlerForFlow(nullptr);
      impl->SetUDPHandlerForFlow(nullptr);
      impl->SetDNS({});
      impl->SetWriteToHost(nullptr);
    }
    a->Close();
    b->Close();
    io.restart();
    io.poll();
  }

  void Start() {
    EXPECT_FALSE(a->Start({}));
    EXPECT_FALSE(b->Start({}));
  }

  bool Logged(std::string_view prefix) const {
    for (const auto& line : log)
      if (line.starts_with(prefix)) return true;
    return false;
  }

  util::Context Background() { return util::Context::Background(io.get_executor()); }

  // The stacks' timers never let the loop run dry, so only the limit ends a
  // body that hangs.
  void Run(std::function<asio::awaitable<void>()> body, std::chrono::seconds limit = std::chrono::seconds(60)) {
    brimtest::RunLoop(io, std::move(body), limit);
  }
};

// Sends `up` from `client` and `down` from `server` at once, each followed
// by a half-close; gives what the server and the client received.
inline asio::awaitable<std::pair<std::string, std::string>> ExchangeBothWays(util::Conn& client, util::Conn& server,
                                                                             const std::string& up,
                                                                             const std::string& down) {
  struct Side {
    static asio::awaitable<void> Send(util::Conn& c, const std::string& data) {
      boost::system::error_code ec = co_await brimtest::WriteAll(c, data);
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_FALSE(c.CloseWrite());
    }
    static asio::awaitable<void> Receive(util::Conn& c, std::string& into, int& finished, util::Event& done) {
      auto [data, ec] = co_await brimtest::ReadToEnd(c);
      EXPECT_EQ(ec, asio::error::eof);
      into = std::move(data);
      if (++finished == 2) done.Set();
    }
  };
  auto executor = co_await asio::this_coro::executor;
  std::string got_up, got_down;
  int finished = 0;
  util::Event done(executor);
  asio::co_spawn(executor, Side::Send(client, up), asio::detached);
  asio::co_spawn(executor, Side::Send(server, down), asio::detached);
  asio::co_spawn(executor, Side::Receive(server, got_up, finished, done), asio::detached);
  asio::co_spawn(executor, Side::Receive(client, got_down, finished, done), asio::detached);
  co_await done.Wait();
  co_return std::make_pair(std::move(got_up), std::move(got_down));
}

inline std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (size_t i = 0; i + 4 <= n; i += 4) {
    uint32_t v = rng();
    std::memcpy(&s[i], &v, 4);
  }
  return s;
}

}  // namespace netstack::testing
