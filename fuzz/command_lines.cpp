// Command lines and configuration files: the input, cut at NUL bytes into
// arguments, is parsed as the node's and as the control server's command
// line, its forwarding rules are split, and the whole input is read as the
// control server's configuration file.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/brimfolio-control/config.h"
#include "net-helper/forward.h"
#include "net-helper/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  nethelper::Options options;
  if (nethelper::parseOptions(args, options).status == nethelper::ParseStatus::Ok) {
    std::string left, right;
    for (const auto& rule : options.Serve.values()) (void)nethelper::splitRule(rule, left, right);
    for (const auto& rule : options.Connect.values()) (void)nethelper::splitRule(rule, left, right);
  }
  (void)controlserver::ParseCommandLine(args);
  controlserver::Config config;
  (void)controlserver::ApplyConfigJSON(text, config);
  return 0;
}
