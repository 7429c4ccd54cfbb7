/*
 * Parses, classifies and formats IP addresses, address-port pairs and CIDR prefixes. Addr keeps
 * every address in a 16-byte array with a family tag and puts IPv4 in the last four bytes, so
 * classification and masking index the same bytes for both families. IPv4 text is parsed by hand
 * with strict decimal rules and IPv6 text by Boost.Asio. IPv6 is written in compressed lower-case
 * form. Each type's UnmarshalText goes through ParseText, where empty text gives the zero value.
 */
#include "util/netip/netip.h"

#include <charconv>
#include <cstring>

#include <boost/asio/ip/address_v6.hpp>

#include "util/format.h"
#include "util/hostport.h"

namespace util::netip {

namespace {

constexpr std::array<uint8_t, 12> kV4MappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// A decimal number without sign or leading zeros, at most `max`.
bool ParseDecimal(std::string_view s, unsigned max, unsigned& out) {
  // A leading zero is rejected unless the whole number is "0", so "01" fails. from_chars rejects a
  // sign, and the end check rejects trailing characters.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out <= max;
}

bool ParseV4(std::string_view s, std::array<uint8_t, 4>& out) {
  for (int i = 0; i < 4; i++) {
    // The first three parts end at a dot and the last runs to the end of the text. So "1.2.3.4.5"
    // fails, because its last part "4.5" is not a number.
    size_t dot = i < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return false;
    unsigned v = 0;
    if (!ParseDecimal(s.substr(0, dot), 255, v)) return false;
    out[i] = static_cast<uint8_t>(v);
    // After the last part the whole remainder is removed, leaving s empty.
    s.remove_prefix(dot == s.size() ? dot : dot + 1);
  }
  return true;
}

void AppendV4(std::string& out, const uint8_t* b) {
  for (int i = 0; i < 4; i++) {
    if (i) out += '.';
    out += std::to_string(b[i]);
  }
}

// RFC 5952: lower-case hex, the longest run of two or more zero groups
// (the first of equal runs) written as "::".
void AppendV6(std::string& out, const std::array<uint8_t, 16>& b) {
  uint16_t g[8];
  for (int i = 0; i < 8; i++) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // best_len starts at 1, so a single zero group is never compressed, and the strict > keeps the
  // first of equally long runs.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && g[j] == 0) j++;
    if (j - i > best_len) best = i, best_len = j - i;
    // Jumps past a zero run, or by one group when g[i] is not zero.
    i = j == i ? i + 1 : j;
  }
  char buf[8];
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    // No colon is written at the start or right after "::". For 2001:db8:0:0:1:0:0:1 the first run
    // (groups 2-3) wins over the equal run at 5-6, which gives "2001:db8::1:0:0:1".
    if (i > 0 && i != best + best_len) out += ':';
    auto r = std::to_chars(buf, buf + sizeof buf, g[i], 16);
    out.append(buf, r.ptr);
  }
}

// The empty text is the zero value; on error `out` keeps its value.
template <class T>
Error ParseText(std::string_view text, T& out) {
  if (text.empty()) {
    out = T();
    return {};
  }
  auto r = T::Parse(text);
  if (!r) return r.error();
  out = *r;
  return {};
}

}  // namespace

Addr Addr::V4(std::array<uint8_t, 4> b) {
  Addr a;
  a.family_ = Family::V4;
  std::memcpy(a.b_.data() + 12, b.data(), 4);
  return a;
}

Addr Addr::V6(const std::array<uint8_t, 16>& b) {
  Addr a;
  a.family_ = Family::V6;
  a.b_ = b;
  return a;
}

Result<Addr> Addr::Parse(std::string_view text) {
  // Text without a colon can only be IPv4.
  if (text.find(':') == std::string_view::npos) {
    std::array<uint8_t, 4> b;
    if (!ParseV4(text, b)) return Errorf("ParseAddr(%q): unable to parse IP", text);
    return V4(b);
  }
  if (text.find('%') != std::string_view::npos) {
    return Errorf("ParseAddr(%q): IPv6 zones are not supported", text);
  }
  boost::system::error_code ec;
  boost::asio::ip::address_v6 v6;
  // Text longer than 45 characters is rejected without calling Boost.
  if (text.size() <= 45) v6 = boost::asio::ip::make_address_v6(std::string(text), ec);
  if (text.size() > 45 || ec) return Errorf("ParseAddr(%q): unable to parse IP", text);
  return V6(v6.to_bytes());
}

bool Addr::Is4In6() const {
  // Only an IPv6-family address can be v4-mapped. An IPv4 Addr holds the same last bytes but has a
  // different family.
  return Is6() && std::memcmp(b_.data(), kV4MappedPrefix.data(), 12) == 0;
}

Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  return V4(As4());
}

bool Addr::IsUnspecified() const {
  // Compares against the all-zero address of the same family; an invalid Addr is never
  // unspecified.
  return IsValid() && *this == (Is4() ? V4({}) : V6({}));
}

bool Addr::IsLoopback() const {
  if (Is4()) return b_[12] == 127;
  return Is6() && *this == V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
}

bool Addr::IsMulticast() const {
  if (Is4()) return (b_[12] & 0xF0) == 0xE0;
  return Is6() && b_[0] == 0xFF;
}

bool Addr::IsLinkLocalUnicast() const {
  if (Is4()) return b_[12] == 169 && b_[13] == 254;
  return Is6() && b_[0] == 0xFE && (b_[1] & 0xC0) == 0x80;
}

bool Addr::IsPrivate() const {
  if (Is4()) {
    // IPv4 covers 10/8, 192.168/16 and 172.16/12; for the last, the top four bits of the second
    // byte select 16 to 31. IPv6 covers fc00::/7.
    return b_[12] == 10 || (b_[12] == 172 && (b_[13] & 0xF0) == 16) || (b_[12] == 192 && b_[13] == 168);
  }
  return Is6() && (b_[0] & 0xFE) == 0xFC;
}

std::array<uint8_t, 4> Addr::As4() const {
  std::array<uint8_t, 4> out;
  std::memcpy(out.data(), b_.data() + 12, 4);
  return out;
}

std::string Addr::String() const {
  if (!IsValid()) return "invalid IP";
  return MarshalText();
}

std::string Addr::MarshalText() const {
  std::string out;
  if (Is4()) {
    AppendV4(out, b_.data() + 12);
  } else if (Is4In6()) {
    // A v4-mapped address keeps its dotted IPv4 form after "::ffff:" instead of being written as
    // hex groups.
    out = "::ffff:";
    AppendV4(out, b_.data() + 12);
  } else if (Is6()) {
    AppendV6(out, b_);
  }
  return out;
}

Error Addr::UnmarshalText(std::string_view text) { return ParseText(text, *this); }

Result<AddrPort> AddrPort::Parse(std::string_view text) {
  // The last colon splits off the port, so the colons inside an IPv6 host stay in the host part.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Errorf("ParseAddrPort(%q): not an ip:port", text);
  std::string_view host = text.substr(0, colon);
  auto port = ParsePort(text.substr(colon + 1));
  if (!port) return Errorf("ParseAddrPort(%q): invalid port", text);
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  auto addr = Addr::Parse(host);
  if (!addr) return Errorf("ParseAddrPort(%q): %v", text, addr.error());
  if (addr->Is6() != bracketed) {
    return Errorf("ParseAddrPort(%q): %s", text,
                  bracketed ? "IPv4 address in brackets" : "IPv6 address without brackets");
  }
  return AddrPort(*addr, *port);
}

std::string AddrPort::String() const {
  if (!IsValid()) return "invalid AddrPort";
  return MarshalText();
}

std::string AddrPort::MarshalText() const {
  if (!IsValid()) return "";
  std::string a = addr_.MarshalText();
  return (addr_.Is6() ? "[" + a + "]" : a) + ":" + std::to_string(port_);
}

Error AddrPort::UnmarshalText(std::string_view text) { return ParseText(text, *this); }

Prefix::Prefix(Addr addr, int bits) : addr_(addr), bits_(bits) {
  // An invalid address or a bit count outside 0..BitLen() gives the zero, invalid Prefix.
  if (!addr.IsValid() || bits < 0 || bits > addr.BitLen()) *this = Prefix();
}

Result<Prefix> Prefix::Parse(std::string_view text) {
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return Errorf("netip.ParsePrefix(%q): no '/'", text);
  auto addr = Addr::Parse(text.substr(0, slash));
  if (!addr) return Errorf("netip.ParsePrefix(%q): %v", text, addr.error());
  unsigned bits = 0;
  std::string_view b = text.substr(slash + 1);
  // The bit count must be strict decimal no greater than the address's BitLen(), so "/033" is
  // rejected.
  if (!ParseDecimal(b, addr->BitLen(), bits)) {
    return Errorf("netip.ParsePrefix(%q): bad bits after slash: %q", text, b);
  }
  return Prefix(*addr, static_cast<int>(bits));
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return {};
  std::array<uint8_t, 16> b = addr_.As16();
  int host_from = 128 - addr_.BitLen() + bits_;  // first host bit, in 128-bit terms
  for (int i = host_from; i < 128; i++) b[i / 8] &= static_cast<uint8_t>(~(0x80 >> (i % 8)));
  Addr masked = addr_.Is4() ? Addr::V4({b[12], b[13], b[14], b[15]}) : Addr::V6(b);
  return Prefix(masked, bits_);
}

bool Prefix::Contains(Addr a) const {
  if (!IsValid() || a.Is4() != addr_.Is4() || !a.IsValid()) return false;
  // Both sides are masked to this prefix's bits and then compared. A family mismatch returns false
  // first, so an IPv4-mapped IPv6 address never matches an IPv4 prefix.
  return Prefix(a, bits_).Masked().addr() == Masked().addr();
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return MarshalText();
}

std::string Prefix::MarshalText() const {
  if (!IsValid()) return "";
  return addr_.MarshalText() + "/" + std::to_string(bits_);
}

Error Prefix::UnmarshalText(std::string_view text) { return ParseText(text, *this); }

}  // namespace util::netip
