#include "net/netmon/proxy.h"

#include "net/lxhttpproxy/lxhttpproxy.h"

namespace netmon {

// Where the node's control server is unless configured otherwise.
constexpr char kDefaultControlURL[] = "https://control.brimfolio.net/";

std::string ProxyForDefaultControlServer() {
  auto proxy = lxhttpproxy::ProxyFromEnvironment(kDefaultControlURL);
  if (!proxy.ok() || !*proxy) return "";
  return (*proxy)->Redacted();
}

#ifndef _WIN32
std::string SystemPACURL() { return ""; }
#endif

}  // namespace netmon
