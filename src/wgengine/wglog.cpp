/*
 * Filters the WireGuard log. A noisy line is dropped; otherwise each "peer(…)" token is replaced
 * by a cached display name, and the line goes to the node's logger with the sink's prefix.
 */
#include "wgengine/wglog.h"

#include <array>

namespace wgengine {

namespace {

bool Noisy(std::string_view line) {
  // Routine lines are dropped, except the receive-incoming ones.
  if (line.find("Routine:") != std::string_view::npos && line.find("receive incoming") == std::string_view::npos)
    return true;
  static constexpr std::array<std::string_view, 4> kNoise = {"Failed to send data packet", "Interface up requested",
                                                              "Interface down requested", "Adding allowedip"};
  for (auto n : kNoise)
    if (line.find(n) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::optional<std::string> WGLogFilter::Filter(std::string_view line) {
  // Raw mode skips both the noise drop and the renaming.
  if (raw_) return std::string(line);
  if (Noisy(line)) return std::nullopt;
  std::string out;
  size_t pos = 0;
  while (pos < line.size()) {
    const size_t start = line.find("peer(", pos);
    if (start == std::string_view::npos) break;
    const size_t end = line.find(')', start);
    // An unterminated "peer(" stops replacement, and the rest of the line is appended unchanged.
    if (end == std::string_view::npos) break;
    out.append(line.substr(pos, start - pos));
    const std::string_view name = line.substr(start, end + 1 - start);
    auto it = names_.find(name);
    if (it == names_.end()) {
      std::string shown = lookup_ ? lookup_(name) : std::string();
      // An empty lookup result caches the token itself, so an unknown peer is not looked up again
      // until ClearCache.
      it = names_.emplace(std::string(name), shown.empty() ? std::string(name) : shown).first;
    }
    out.append(it->second);
    pos = end + 1;
  }
  out.append(line.substr(pos));
  return out;
}

util::Logf WGLogFilter::Sink(std::string prefix) {
  return util::Logf([this, prefix = std::move(prefix)](std::string_view line) {
    // Lines the filter drops are never logged. The lambda captures this, so the filter must
    // outlive the loggers it hands out.
    if (auto shown = Filter(line)) logf_.Line(prefix + *shown);
  });
}

}  // namespace wgengine
