// Debian's dnsmasq as an upstream DNS server on 127.0.0.1 for tests,
// answering from its own records only and logging each query to standard
// error. It is stopped by its PID when the Process goes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace testsupport {

// nullptr when dnsmasq is not installed or does not start; `port` serves
// UDP and TCP; `records` are further options ("--host-record=...").
std::unique_ptr<Process> StartDnsmasq(const std::string& errPath, int port, const std::vector<std::string>& records);

}  // namespace testsupport
