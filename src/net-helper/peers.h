// The peer list of the "peers" event and the detection of its changes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipn/ipnstate/ipnstate.h"

namespace nethelper {

struct peerInfo {
  std::string name;
  std::string dns;
  std::vector<std::string> ips;
  std::string os;
  bool online = false;
  bool direct = false;
  std::string relay;  // left out of the JSON when empty
};

// `name` less one trailing ".".
std::string trimTrailingDot(std::string_view name);
// The mesh addresses in their text form.
std::vector<std::string> addrTexts(const std::vector<ipnstate::Addr>& addrs);

// Every peer of the status, sorted by name.
std::vector<peerInfo> peerList(const ipnstate::Status& status);
// The list as JSON; `null` when there are no peers.
std::string encodePeerList(const std::vector<peerInfo>& peers);

// Remembers the last list emitted and reports a new one when its encoding differs.
class PeerListWatch {
 public:
  std::optional<std::string> Update(const ipnstate::Status& status);

 private:
  std::optional<std::string> last_;
};

}  // namespace nethelper
