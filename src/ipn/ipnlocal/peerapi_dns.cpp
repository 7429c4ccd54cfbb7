#include "ipn/ipnlocal/peerapi_dns.h"

#include <array>
#include <charconv>

#include <boost/json.hpp>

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
  return "TYPE" + std::to_string(type);
}

std::string RCodeString(unsigned rcode) {
  static constexpr std::array<std::string_view, 6> names{"NoError", "FormErr", "ServFail",
                                                        "NXDomain", "NotImp", "Refused"};
  if (rcode < names.size()) return std::string(names[rcode]);
  return "RCode" + std::to_string(rcode);
}

bool ValidLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Reads the messages of one response; every read is bounds-checked and a
// failure leaves `ok` false.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  bool ok = true;
  size_t pos = 0;

  uint16_t U16() {
    if (!Need(2)) return 0;
    const uint16_t v = util::GetBE16(b_.data() + pos);
    pos += 2;
    return v;
  }
  uint32_t U32() {
    const uint32_t hi = U16();
    return (hi << 16) | U16();
  }
  bool Need(size_t n) {
    if (b_.size() - pos < n || pos > b_.size()) ok = false;
    return ok;
  }
  // A name at the current position, following compression pointers (each
  // must point backwards, so a loop cannot be built).
  std::string Name() { return NameAt(pos, &pos); }
  std::string NameAt(size_t at, size_t* end) {
    std::string out;
    size_t p = at;
    bool jumped = false;
    for (;;) {
      if (p >= b_.size()) {
        ok = false;
        return out;
      }
      const uint8_t len = b_[p];
      if ((len & 0xC0) == 0xC0) {
        if (p + 1 >= b_.size()) {
          ok = false;
          return out;
        }
        const size_t target = ((len & 0x3F) << 8) | b_[p + 1];
        if (!jumped && end) *end = p + 2;
        jumped = true;
        if (target >= p) {
          ok = false;
          return out;
        }
        p = target;
        continue;
      }
      if (len & 0xC0) {
        ok = false;
        return out;
      }
      if (len == 0) {
        if (!jumped && end) *end = p + 1;
        return out.empty() ? "." : out;
      }
      if (p + 1 + len > b_.size() || out.size() + len > 255) {
        ok = false;
        return out;
      }
      out.append(reinterpret_cast<const char*>(b_.data() + p + 1), len);
      out += '.';
      p += 1 + len;
    }
  }
  std::span<const uint8_t> Bytes(size_t n) {
    if (!Need(n)) return {};
    auto s = b_.subspan(pos, n);
    pos += n;
    return s;
  }
  std::span<const uint8_t> all() const { return b_; }

 private:
  std::span<const uint8_t> b_;
};

std::string Hex(std::span<const uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += digits[c >> 4];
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
    for (size_t i = 0; i < name.size(); i++) same = same && std::toupper(static_cast<unsigned char>(name[i])) == t.name[i];
    if (same) return t.type;
  }
  uint16_t n = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  if (ec != std::errc() || end != name.data() + name.size() || name.empty()) return std::nullopt;
  return n;
}

util::Result<std::vector<uint8_t>> BuildDNSQuery(std::string_view name, uint16_t type, uint16_t id) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return util::Errorf("invalid name %q", name);
  std::vector<uint8_t> out(12, 0);
  util::PutBE16(out.data(), id);
  out[2] = 0x01;  // recursion desired
  out[5] = 1;     // one question
  size_t start = 0;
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
  Reader r(response);
  r.U16();  // id
  const uint16_t flags = r.U16();
  const uint16_t questions = r.U16();
  const uint16_t answers = r.U16();
  r.U16();
  r.U16();
  if (!r.ok) return ErrorJSON("DNS message too short");
  if ((flags & 0xF) != 0) return ErrorJSON("DNS RCode = " + RCodeString(flags & 0xF));
  for (uint16_t i = 0; i < questions && r.ok; i++) {
    r.Name();
    r.U32();
  }
  boost::json::array records;
  for (uint16_t i = 0; i < answers && r.ok; i++) {
    std::string name = r.Name();
    const uint16_t type = r.U16();
    const uint16_t cls = r.U16();
    const uint32_t ttl = r.U32();
    const uint16_t len = r.U16();
    const size_t data_at = r.pos;
    auto data = r.Bytes(len);
    if (!r.ok) break;
    if (cls != 1) continue;
    std::string text;
    if (type == 1 && len == 4) {
      text = util::netip::Addr::V4({data[0], data[1], data[2], data[3]}).String();
    } else if (type == 28 && len == 16) {
      std::array<uint8_t, 16> a;
      std::copy(data.begin(), data.end(), a.begin());
      text = util::netip::Addr::V6(a).String();
    } else if (type == 2 || type == 5 || type == 12) {
      text = r.NameAt(data_at, nullptr);
    } else if (type == 16) {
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
    rec["Name"] = name;
    rec["Type"] = TypeString(type);
    rec["TTL"] = ttl;
    rec["Data"] = text;
    records.push_back(std::move(rec));
  }
  if (!r.ok) return ErrorJSON("malformed DNS message");
  return util::json::Marshal(records) + "\n";
}

}  // namespace ipnlocal
