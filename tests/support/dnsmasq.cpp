#include "support/dnsmasq.h"

namespace testsupport {

std::unique_ptr<Process> StartDnsmasq(const std::string& errPath, int port, const std::vector<std::string>& records) {
  if (FindTool("dnsmasq").empty()) return nullptr;
  std::vector<std::string> args = {"--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                                   "--bind-interfaces",    "--listen-address=127.0.0.1", "--port=" + std::to_string(port),
                                   "--pid-file=",          "--log-queries",      "--log-facility=-",
                                   "--user=root"};
  args.insert(args.end(), records.begin(), records.end());
  auto p = std::make_unique<Process>("dnsmasq", "dnsmasq", args, errPath);
  if (!p->started() || !p->WaitStderr("started", std::chrono::seconds(10))) return nullptr;
  return p;
}

}  // namespace testsupport
