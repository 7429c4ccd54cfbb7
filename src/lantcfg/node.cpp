/*
 * Derives the DNS names of nodes. NetworkSuffix takes the network's domain from the own node's
 * name, and SanitizeLabel turns a free-form host name into a DNS label. Node::InitDisplayNames
 * strips a given suffix from Name to get a short display name, falling back to the sanitized host
 * name and then to the key.
 */
#include "lantcfg/node.h"

#include "util/format.h"

namespace lantcfg {

namespace {

std::string_view TrimDots(std::string_view s) {
  while (s.starts_with('.')) s.remove_prefix(1);
  while (s.ends_with('.')) s.remove_suffix(1);
  return s;
}

// The comparison folds only ASCII letters, so any other bytes must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string NetworkSuffix(std::string_view own_name) {
  std::string_view name = TrimDots(own_name);
  size_t dot = name.find('.');
  // For "a.b.c." the trim gives "a.b.c" and the result is "b.c". For "host" the result is "host".
  return std::string(dot == std::string_view::npos ? name : name.substr(dot + 1));
}

std::string SanitizeLabel(std::string_view host_name) {
  constexpr size_t kMaxLabel = 63;
  std::string out;
  for (char c : host_name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    out += keep ? c : '-';
  }
  // Trimming after the cut keeps a label from ending in "-".
  for (int pass = 0; pass < 2; pass++) {
    // "--Ab_c--" becomes "--ab-c--" and then "ab-c". The second pass trims a "-" left at the end
    // by the 63-character cut.
    size_t first = out.find_first_not_of('-');
    if (first == std::string::npos) return "";
    out = out.substr(first, out.find_last_not_of('-') - first + 1);
    if (out.size() > kMaxLabel) out.resize(kMaxLabel);
  }
  return out;
}

void Node::InitDisplayNames(std::string_view network_suffix) {
  std::string_view name = Name;
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string dotted_suffix = "." + std::string(TrimDots(network_suffix));
  // With Name "pc.example.net." and suffix "example.net", name becomes "pc". A name outside the
  // suffix keeps its dots.
  if (name.ends_with(dotted_suffix)) name.remove_suffix(dotted_suffix.size());

  std::string host = Hostinfo ? SanitizeLabel(Hostinfo->Hostname) : "";
  // A host label that equals the short name, ignoring case, adds nothing.
  if (EqualFoldASCII(host, name)) host.clear();

  std::string display(name);
  if (display.empty()) {
    // The host becomes the display name and is then cleared so it does not also appear in
    // parentheses.
    display = host.empty() ? Key.String() : std::move(host);
    host.clear();
  }
  ComputedName = display;
  computedHostIfDifferent = host;
  ComputedNameWithHost = host.empty() ? display : util::Sprintf("%s (%s)", display, host);
}

}  // namespace lantcfg
