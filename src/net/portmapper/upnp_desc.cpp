/*
 * Reads a UPnP device description with a single left-to-right scan of tags rather than an XML
 * parser: text between tags is kept only when the next tag closes the element just opened.
 * Services are collected between service tags. Their control URLs are resolved only after the
 * scan, because URLBase may appear anywhere. WANServices then picks the WAN connection services by
 * type, in priority order.
 */
#include "net/portmapper/upnp_desc.h"

#include <array>

namespace portmapper {

namespace {

// More services than any router has: the rest of a description is ignored.
constexpr size_t kMaxServices = 64;

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::string_view(" \t\r\n").find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && std::string_view(" \t\r\n").find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// The element name of a tag body ("service", "/service", "x:name attr").
std::string_view tagName(std::string_view body) {
  // E.g. "x:serviceType a=1" gives serviceType, "/service" gives service and "br/" gives br; a
  // namespace prefix is dropped.
  const size_t end = body.find_first_of(" \t\r\n/", body.starts_with('/') ? 1 : 0);
  std::string_view name = body.substr(0, end);
  if (name.starts_with('/')) name.remove_prefix(1);
  if (const size_t colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
  return name;
}

std::string resolve(std::string_view ref, std::string_view base, const UPnPLocation& loc) {
  if (ref.starts_with("http://") || ref.starts_with("https://")) return std::string(ref);
  std::string root = "http://" + loc.Host.String();
  if (!base.empty()) {
    if (auto b = ParseUPnPLocation(base)) root = "http://" + b->Host.String();
  }
  return root + (ref.starts_with('/') ? "" : "/") + std::string(ref);
}

}  // namespace

util::Result<UPnPDevice> ParseDeviceDescription(std::string_view xml, const UPnPLocation& loc) {
  UPnPDevice dev;
  dev.DescURL = loc.URL();
  std::string urlBase;
  bool inService = false, sawRoot = false;
  UPnPService cur;
  std::string_view textElem;  // the element whose text comes next
  size_t pos = 0;
  while (pos < xml.size()) {
    const size_t lt = xml.find('<', pos);
    if (lt == std::string_view::npos) break;
    // Text since the previous tag, which becomes the content of the current tag if that tag closes
    // an element.
    const std::string_view text = trimSpace(xml.substr(pos, lt - pos));
    const size_t gt = xml.find('>', lt);
    if (gt == std::string_view::npos) return util::Error::New("truncated device description");
    const std::string_view body = xml.substr(lt + 1, gt - lt - 1);
    pos = gt + 1;
    // Declarations, comments and doctypes are skipped, and their text is never used.
    if (body.starts_with('?') || body.starts_with('!')) continue;
    const std::string_view name = tagName(body);
    if (!body.starts_with('/')) {
      if (name == "root") sawRoot = true;
      if (name == "service") {
        inService = true;
        cur = {};
      }
      // A self-closing tag has no text.
      textElem = body.ends_with('/') ? std::string_view() : name;
      continue;
    }
    // Nested elements reset textElem, so a container's text is never taken; text is kept without
    // entity decoding.
    if (name == textElem && !text.empty()) {
      if (inService && name == "serviceType") cur.ServiceType = text;
      if (inService && name == "controlURL") cur.ControlURL = text;
      if (name == "URLBase") urlBase = text;
      // The first name found wins, even if it comes from an embedded device.
      if (name == "friendlyName" && dev.FriendlyName.empty()) dev.FriendlyName = text;
      if (name == "manufacturer" && dev.Manufacturer.empty()) dev.Manufacturer = text;
    }
    textElem = {};
    if (name == "service" && inService) {
      inService = false;
      // A service missing its type or its control URL is dropped, and services after the 64th are
      // ignored.
      if (!cur.ServiceType.empty() && !cur.ControlURL.empty() && dev.Services.size() < kMaxServices) {
        dev.Services.push_back(std::move(cur));
      }
    }
  }
  if (!sawRoot) return util::Error::New("not a UPnP device description");
  for (auto& s : dev.Services) s.ControlURL = resolve(s.ControlURL, urlBase, loc);
  return dev;
}

std::vector<UPnPService> WANServices(const UPnPDevice& dev, int* legacy) {
  std::vector<UPnPService> out;
  static constexpr std::array kOrder{kWANIPConn2, kWANIPConn1, kWANPPPConn1, kLegacyWANPPPConn1, kLegacyWANIPConn1};
  int n = 0;
  for (size_t i = 0; i < kOrder.size(); i++) {
    // Priority comes from the outer loop; services of one type keep document order.
    for (const auto& s : dev.Services) {
      if (s.ServiceType != kOrder[i]) continue;
      out.push_back(s);
      // Indices 3 and 4 are the two dslforum types.
      if (i >= 3) n++;
    }
  }
  if (legacy) *legacy = n;
  return out;
}

}  // namespace portmapper
