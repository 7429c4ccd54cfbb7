/*
 * Builds single-question DNS queries from a readable name and type, and turns DNS responses into
 * JSON records for the peer API's readable query form. DNSTypeFromString and TypeString share one
 * table of record types, so a type parsed from a name prints back under that name. BuildDNSQuery
 * writes the wire format by hand, while DNSAnswerJSON leaves parsing to the dnsmessage library and
 * only formats each answer's data by its type.
 */
#include "ipn/ipnlocal/peerapi_dns.h"

#include <array>
#include <charconv>

#include <boost/json.hpp>

#include "net/dns/dnsmessage/dnsmessage.h"
#include "util/byteorder.h"
#include "util/format.h"
#include "util/json.h"
#include "util/netip/netip.h"

namespace ipnlocal {

namespace {

struct TypeName {
  uint16_t type;
  std::string_view name;
};
constexpr std::array<TypeName, 10> kTypes{{{1, "A"},
                                           {2, "NS"},
                                           {5, "CNAME"},
                                           {6, "SOA"},
                                           {12, "PTR"},
                                           {15, "MX"},
                                           {16, "TXT"},
                                           {28, "AAAA"},
                                           {33, "SRV"},
                                           {255, "ANY"}}};

std::string TypeString(uint16_t type) {
  for (const auto& t : kTypes)
    if (t.type == type) return std::string(t.name);
  // Types outside the table print as TYPE plus the number, for example TYPE99.
  return "TYPE" + std::to_string(type);
}

std::string RCodeString(unsigned rcode) {
  static constexpr std::array<std::string_view, 6> names{"NoError", "FormErr", "ServFail",
                                                        "NXDomain", "NotImp", "Refused"};
  if (rcode < names.size()) return std::string(names[rcode]);
  // Codes 0 to 5 have names; any other prints as RCode plus the number, such as RCode9.
  return "RCode" + std::to_string(rcode);
}

bool ValidLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string Hex(std::span<const uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += digits[c >> 4];
    // Two lowercase digits per byte, high nibble first: bytes 0x0a, 0xff give 0aff.
    out += digits[c & 15];
  }
  return out;
}

std::string ErrorJSON(const std::string& text) {
  boost::json::object o;
  o["Error"] = text;
  return util::json::Marshal(o) + "\n";
}

}  // namespace

std::optional<uint16_t> DNSTypeFromString(std::string_view name) {
  for (const auto& t : kTypes) {
    if (name.size() != t.name.size()) continue;
    bool same = true;
    // Upper-cases each input byte before comparing with the upper-case table names, so aaaa and
    // Aaaa both give 28.
    for (size_t i = 0; i < name.size(); i++) same = same && std::toupper(static_cast<unsigned char>(name[i])) == t.name[i];
    if (same) return t.type;
  }
  uint16_t n = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  // Otherwise the whole string must be a decimal that fits 16 bits: 99 gives 99, while 70000, 12x
  // and the empty string fail.
  if (ec != std::errc() || end != name.data() + name.size() || name.empty()) return std::nullopt;
  return n;
}

util::Result<std::vector<uint8_t>> BuildDNSQuery(std::string_view name, uint16_t type, uint16_t id) {
  // Only one final dot is dropped, so a name ending in two dots keeps an empty last label and
  // fails.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return util::Errorf("invalid name %q", name);
  std::vector<uint8_t> out(12, 0);
  util::PutBE16(out.data(), id);
  // Byte 2 sets only the recursion-desired flag, and byte 5, the low byte of the question count,
  // makes one question.
  out[2] = 0x01;  // recursion desired
  out[5] = 1;     // one question
  size_t start = 0;
  // The <= makes the loop also read the text after the last dot, and it ends once start passes the
  // end. For a.bc the labels go out as 1 'a' 2 'b' 'c', then the zero root byte.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63) return util::Errorf("invalid name %q", name);
    for (char c : label)
      if (!ValidLabelChar(c)) return util::Errorf("invalid name %q", name);
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    start = dot + 1;
  }
  out.push_back(0);
  out.push_back(static_cast<uint8_t>(type >> 8));
  out.push_back(static_cast<uint8_t>(type));
  out.push_back(0);
  out.push_back(1);  // class IN
  return out;
}

std::string DNSAnswerJSON(std::span<const uint8_t> response) {
  if (response.size() < 12) return ErrorJSON("DNS message too short");
  auto msg = dnsmessage::Parse(response);
  if (!msg) return ErrorJSON("malformed DNS message");
  // Any nonzero response code turns the whole reply into an error object, so no records are shown
  // for NXDomain.
  if (msg->header.RCode != 0) return ErrorJSON("DNS RCode = " + RCodeString(msg->header.RCode));
  boost::json::array records;
  for (const auto& rr : msg->Answers) {
    if (rr.Class != dnsmessage::ClassINET) continue;
    const auto data = response.subspan(rr.DataOffset, rr.DataLength);
    std::string text;
    // An A or AAAA record with the wrong data length falls through the chain and is shown in
    // hexadecimal.
    if (rr.Type == dnsmessage::TypeA && data.size() == 4) {
      text = util::netip::Addr::V4({data[0], data[1], data[2], data[3]}).String();
    } else if (rr.Type == dnsmessage::TypeAAAA && data.size() == 16) {
      std::array<uint8_t, 16> a;
      std::copy(data.begin(), data.end(), a.begin());
      text = util::netip::Addr::V6(a).String();
    } else if (rr.Type == dnsmessage::TypeNS || rr.Type == dnsmessage::TypeCNAME || rr.Type == dnsmessage::TypePTR) {
      size_t at = rr.DataOffset;
      // Read from the whole message rather than the data slice, because a compressed name can
      // point elsewhere in it.
      auto target = dnsmessage::ReadName(response, at);
      if (!target) return ErrorJSON("malformed DNS message");
      text = *target;
    } else if (rr.Type == dnsmessage::TypeTXT) {
      // TXT data is a run of length-prefixed strings joined by spaces: bytes 2 'h' 'i' 1 'x' give
      // "hi x". A string that runs past the data ends the loop, and what was read is kept.
      for (size_t p = 0; p < data.size();) {
        const size_t n = data[p];
        if (p + 1 + n > data.size()) break;
        if (!text.empty()) text += ' ';
        text.append(reinterpret_cast<const char*>(data.data() + p + 1), n);
        p += 1 + n;
      }
    } else {
      text = Hex(data);
    }
    boost::json::object rec;
    rec["Name"] = rr.Name;
    rec["Type"] = TypeString(rr.Type);
    rec["TTL"] = rr.TTL;
    rec["Data"] = text;
    records.push_back(std::move(rec));
  }
  return util::json::Marshal(records) + "\n";
}

}  // namespace ipnlocal
