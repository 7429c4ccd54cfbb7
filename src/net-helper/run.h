// The run loop of brimfolio-net: options, the node's start, the forwarding
// rules, the peer poll and an orderly stop. Everything the process provides
// (arguments, environment, host name, output, interrupts, the node) comes in
// through Environment, so tests run it in-process with a node of their own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lxnet/node.h"
#include "lxnet/server.h"
#include "net-helper/events.h"

namespace nethelper {

namespace asio = boost::asio;

struct Environment {
  std::vector<std::string> args;  // without the program name
  std::string authkeyFromEnv;     // BRIMFOLIO_AUTHKEY, read once at start
  std::function<std::string()> systemHostname;
  std::function<std::shared_ptr<lxnet::Node>(lxnet::Config)> newNode;
  EventWriter events;
  std::function<void(std::string_view)> writeStderr;
  // Text asked for, not about a failure: the usage on -h and the version.
  std::function<void(std::string_view)> writeStdout;
  // Calls `onInterrupt` on the first interrupt or termination request and
  // absorbs later ones; dropping the returned handle releases the registration.
  std::function<std::shared_ptr<void>(asio::any_io_executor, std::function<void()> onInterrupt)> watchInterrupts;
  std::chrono::steady_clock::duration pollInterval = std::chrono::seconds(10);
  std::chrono::steady_clock::duration upTimeout = std::chrono::seconds(90);
  // LX_UP_TIMEOUT, read once at start: when set, a duration ("20s", "1m30s")
  // that replaces upTimeout.
  std::string upTimeoutFromEnv = {};
};

// Runs the program and returns its exit status: 0 after an orderly stop, 1
// when the node cannot come up or a listener cannot be opened, 2 on a usage
// error.
asio::awaitable<int> run(Environment env);

}  // namespace nethelper
