// brimfolio-delayer: runs a Delayer until SIGINT or SIGTERM, for tests that
// slow one link of a namespace network down.
//   brimfolio-delayer --delay MS [--udp LISTEN=TARGET]... [--tcp LISTEN=TARGET]...
// Prints "ready" on standard output once every listen address is bound.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/signal_set.hpp>

#include "support/delayer.h"

int main(int argc, char** argv) {
  int delay_ms = -1;
  std::vector<testsupport::DelayRule> rules;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    const auto eq = value.find('=');
    if (flag == "--delay") {
      delay_ms = value.find_first_not_of("0123456789") == std::string::npos && !value.empty() && value.size() < 7
                     ? std::stoi(value)
                     : -1;
    } else if ((flag == "--udp" || flag == "--tcp") && eq != std::string::npos) {
      rules.push_back({flag == "--udp" ? testsupport::DelayRule::Proto::UDP : testsupport::DelayRule::Proto::TCP,
                       value.substr(0, eq), value.substr(eq + 1)});
    } else {
      delay_ms = -1;
      break;
    }
  }
  if (delay_ms < 0 || rules.empty() || argc % 2 == 0) {
    std::fputs("usage: brimfolio-delayer --delay MS [--udp LISTEN=TARGET]... [--tcp LISTEN=TARGET]...\n", stderr);
    return 2;
  }
  boost::asio::io_context io(1);
  try {
    testsupport::Delayer delayer(io, std::chrono::milliseconds(delay_ms), rules);
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](auto, int) { io.stop(); });
    std::puts("ready");
    std::fflush(stdout);
    io.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "brimfolio-delayer: %s\n", e.what());
    return 1;
  }
  return 0;
}
