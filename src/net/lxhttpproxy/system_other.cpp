#include "net/lxhttpproxy/system.h"

namespace lxhttpproxy {

util::Result<std::optional<ProxyURL>> AskSystem(std::string_view, SystemProxyCache&, const util::Logf&) {
  return std::optional<ProxyURL>();
}

util::Result<std::string> SingleSignOnHeader(const ProxyURL&) { return std::string(); }

}  // namespace lxhttpproxy
