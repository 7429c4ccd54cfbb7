// brimfolio-net: one node of a private WireGuard mesh that forwards TCP
// connections across it, reporting what happens as JSON event lines.
#include <cstdio>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/host_name.hpp>

#include "lxnet/server.h"
#include "net-helper/interrupt.h"
#include "net-helper/run.h"
#include "util/stdio.h"

int main(int argc, char** argv) {
  namespace asio = boost::asio;
  util::PrepareStdio();
  const char* authkey = std::getenv("BRIMFOLIO_AUTHKEY");
  const char* upTimeout = std::getenv("LX_UP_TIMEOUT");
  // The hint 1 tells asio that only this thread runs the loop.
  asio::io_context io(1);
  // Kept outside run so that main can still shut the node down after run has returned.
  std::shared_ptr<lxnet::Server> node;

  // argv[0], the program name, is skipped whenever argc is positive.
  nethelper::Environment env{
      .args = std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc),
      .authkeyFromEnv = authkey ? authkey : "",
      .systemHostname =
          [] {
            boost::system::error_code ec;
            std::string name = asio::ip::host_name(ec);
            // On error the name is empty, and the hostname sanitiser then falls back to its
            // default name.
            return ec ? std::string() : name;
          },
      .newNode =
          [&](lxnet::Config config) {
            node = std::make_shared<lxnet::Server>(io.get_executor(), std::move(config));
            return node;
          },
      .events = nethelper::EventWriter::Stdout(),
      .writeStderr = [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); },
      .writeStdout = [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); },
      .watchInterrupts = nethelper::watchInterrupts,
      .upTimeoutFromEnv = upTimeout ? upTimeout : "",
  };

  // This stays 1 if the loop runs out of work before run's completion handler is called.
  int status = 1;
  bool finished = false;
  asio::co_spawn(io, nethelper::run(std::move(env)), [&](std::exception_ptr error, int result) {
    status = result;
    finished = true;
    // An exception escaping run always gives status 1, whatever result arrived with it.
    if (error) {
      status = 1;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "brimfolio-net: %s\n", e.what());
      }
    }
  });
  // The loop stops as soon as run completes, leaving other queued work, such as forwarded
  // connections, unrun.
  while (!finished && io.run_one()) {
  }
  // The node's own tasks end before the loop goes; forwarded connections
  // still piping end with the process.
  if (node) {
    bool down = false;
    // Shutdown gets at most 5 s. The loop also ends early when a 100 ms slice passes with no
    // handler run.
    asio::co_spawn(io, node->Shutdown(), [&](std::exception_ptr) { down = true; });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!down && std::chrono::steady_clock::now() < deadline && io.run_one_for(std::chrono::milliseconds(100))) {
    }
  }
  // Any work still pending is dropped here, and it ends with the process.
  io.stop();
  // Flushes the last event lines so that a reader of standard output gets them before the process
  // exits.
  std::fflush(stdout);
  return status;
}
