/*
 * Keeps the server's last listen address in a one-line file called "listen-address" in the state
 * directory. LastListenAddress gives an empty optional when no file exists and otherwise returns
 * the trimmed text. RememberListenAddress writes the address plus a newline atomically with mode
 * 0600, which is the form the reader expects.
 */
#include "cmd/brimfolio-control/lastaddress.h"

#include "util/atomicfile/atomicfile.h"
#include "util/format.h"
#include "util/hostport.h"

namespace controlserver {

namespace {

constexpr char kFileName[] = "listen-address";

std::string PathIn(const std::string& state_dir) { return state_dir + "/" + kFileName; }

}  // namespace

util::Result<std::optional<std::string>> LastListenAddress(const std::string& state_dir) {
  const std::string path = PathIn(state_dir);
  auto text = util::atomicfile::ReadFileIfExists(path);
  if (!text) return text.error();
  if (!*text) return std::optional<std::string>();
  std::string addr = **text;
  while (!addr.empty() && (addr.back() == '\n' || addr.back() == '\r' || addr.back() == ' ')) addr.pop_back();
  auto hp = util::SplitHostPort(addr);
  // Both a missing port and port "0" are refused, so "host:" and "host:0" in the file are errors
  // instead of being returned as addresses.
  if (!hp || hp->port.empty() || hp->port == "0") {
    return util::Errorf("%q does not hold a HOST:PORT address (delete it, or give --listen)", path);
  }
  return std::optional<std::string>(addr);
}

util::Error RememberListenAddress(const std::string& state_dir, const std::string& addr) {
  const std::string text = addr + "\n";
  return util::atomicfile::WriteFile(PathIn(state_dir),
                                     std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0600);
}

}  // namespace controlserver
