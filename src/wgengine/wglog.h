// The WireGuard device's log as the node writes it: noisy lines dropped,
// peers named by their display names instead of WireGuard's short key form.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/logger.h"

namespace wgengine {

class WGLogFilter {
 public:
  // Display name for a peer's log name ("peer(abcd…wxyz)"); empty: keep it.
  using PeerLookup = std::function<std::string(std::string_view log_name)>;

  // `raw` passes every line unchanged (the LX_DEBUG_RAW_WGLOG switch).
  WGLogFilter(util::Logf logf, bool raw) : logf_(std::move(logf)), raw_(raw) {}

  void SetPeerLookup(PeerLookup fn) {
    lookup_ = std::move(fn);
    ClearCache();
  }
  // Forgets the names looked up so far (peers changed).
  void ClearCache() { names_.clear(); }

  // The loggers handed to the device: verbose lines and errors.
  util::Logf Verbose() { return Sink("wg: [v2] "); }
  util::Logf Errors() { return Sink("wg: "); }

  // The line as written, or nothing when it is dropped.
  std::optional<std::string> Filter(std::string_view line);

 private:
  util::Logf Sink(std::string prefix);

  util::Logf logf_;
  bool raw_;
  PeerLookup lookup_;
  std::map<std::string, std::string, std::less<>> names_;
};

}  // namespace wgengine
