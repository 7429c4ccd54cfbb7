// Running the registry's coroutines to completion in tests.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "cmd/brimfolio-control/registry.h"

namespace controlserver {

// Runs a registry coroutine on a private io_context until it completes, for tests that call the
// registry's awaitable API synchronously.
struct TestLoop {
  asio::io_context io;

  // Runs `body` on the loop until it finishes (at most 10 seconds).
  void Run(std::function<asio::awaitable<void>()> body) {
    // done is set only after body finishes. The loop stops when done is set or when no handler
    // runs within 10 seconds; that limit applies to each wait, not to the whole run.
    bool done = false;
    io.restart();  // a loop that ran out of work stays stopped until restarted
    asio::co_spawn(io, Wrap(body, done), asio::detached);
    while (!done && io.run_one_for(std::chrono::seconds(10))) {
    }
    ASSERT_TRUE(done);
  }

  // A failed registration is recorded as a non-fatal expectation and returns a default response.
  lantcfg::RegisterResponse Register(Registry& r, key::MachinePublic machine, lantcfg::RegisterRequest req) {
    lantcfg::RegisterResponse out;
    Run([&]() -> asio::awaitable<void> {
      auto resp = co_await r.Register(machine, req);
      EXPECT_TRUE(resp) << resp.error().Message();
      if (resp) out = *resp;
    });
    return out;
  }

 private:
  static asio::awaitable<void> Wrap(std::function<asio::awaitable<void>()> body, bool& done) {
    co_await body();
    done = true;
  }
};

// An empty authkey leaves Auth unset, giving a request with no key.
inline lantcfg::RegisterRequest RegisterReq(key::NodePublic node, std::string authkey, std::string hostname = "host") {
  lantcfg::RegisterRequest req;
  req.NodeKey = node;
  if (!authkey.empty()) {
    lantcfg::RegisterResponseAuth auth;
    auth.AuthKey = std::move(authkey);
    req.Auth = auth;
  }
  lantcfg::Hostinfo hi;
  hi.Hostname = std::move(hostname);
  hi.BackendLogID = "log";
  req.Hostinfo = hi;
  return req;
}

// Only the digest of the secret is stored. A default `expires` is passed through unchanged.
inline AuthKey MakeKey(std::string_view secret, bool reusable, util::Time expires = {}, bool ephemeral = false) {
  AuthKey k;
  k.digest = DigestAuthKey(secret);
  k.reusable = reusable;
  k.expires = expires;
  k.ephemeral = ephemeral;
  return k;
}

}  // namespace controlserver
