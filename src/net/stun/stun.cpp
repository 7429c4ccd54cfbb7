#include "net/stun/stun.h"

#include <cstring>
#include <optional>

#include <boost/crc.hpp>

#include "types/key/keybytes.h"

namespace stun {

namespace {

// Each error is made once: a server drops floods of bad datagrams and should
// not allocate for each.
struct Errors {
  util::Error not_stun = util::Error::New("response is not a STUN packet");
  util::Error not_response = util::Error::New("STUN packet is not a response");
  util::Error malformed = util::Error::New("STUN response has malformed attributes");
  util::Error no_address = util::Error::New("STUN response has no mapped address");
  util::Error request_not_stun = util::Error::New("request is not a STUN packet");
  util::Error not_binding_request = util::Error::New("STUN packet is not a binding request");
  util::Error request_malformed = util::Error::New("STUN request has malformed attributes");
  util::Error fingerprint = util::Error::New("STUN request fingerprint does not match");
};
const Errors& Err() {
  static const Errors errors;
  return errors;
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}

uint32_t Crc32(std::span<const uint8_t> b) {
  boost::crc_32_type crc;
  crc.process_bytes(b.data(), b.size());
  return crc.checksum();
}

// The header with a zero length; the caller appends attributes and then
// calls SetLength.
std::vector<uint8_t> Header(uint16_t type, const TxID& tx) {
  std::vector<uint8_t> out;
  out.reserve(64);
  Put16(out, type);
  Put16(out, 0);
  Put32(out, kMagicCookie);
  out.insert(out.end(), tx.begin(), tx.end());
  return out;
}

// Declares the attributes so far, and `more` bytes still to come, as the
// message's length.
void SetLength(std::vector<uint8_t>& msg, size_t more = 0) {
  const size_t len = msg.size() + more - kHeaderLen;
  msg[2] = static_cast<uint8_t>(len >> 8);
  msg[3] = static_cast<uint8_t>(len);
}

void AppendFingerprint(std::vector<uint8_t>& msg) {
  // The length already counts the fingerprint; the CRC covers everything
  // before the attribute.
  SetLength(msg, 8);
  const uint32_t crc = Crc32(msg) ^ kFingerprintXor;
  Put16(msg, kAttrFingerprint);
  Put16(msg, 4);
  Put32(msg, crc);
}

TxID TxOf(std::span<const uint8_t> b) {
  TxID tx;
  std::memcpy(tx.data(), b.data() + 8, tx.size());
  return tx;
}

struct Attribute {
  uint16_t type;
  size_t offset;  // of the attribute's header within the message
  std::span<const uint8_t> value;
};

// Calls `visit` for each attribute within the declared length; false when an
// attribute runs past it or the length is not a whole number of words (or
// the declared length runs past the datagram). `visit` returning false stops
// the walk and fails it.
template <class Visit>
bool WalkAttributes(std::span<const uint8_t> b, Visit&& visit) {
  const size_t declared = Get16(b.data() + 2);
  if (declared % 4 != 0 || kHeaderLen + declared > b.size()) return false;
  const size_t end = kHeaderLen + declared;
  for (size_t off = kHeaderLen; off < end;) {
    if (end - off < 4) return false;
    const uint16_t type = Get16(b.data() + off);
    const size_t len = Get16(b.data() + off + 2);
    if (len > end - off - 4) return false;
    if (!visit(Attribute{type, off, b.subspan(off + 4, len)})) return false;
    off += 4 + (len + 3) / 4 * 4;  // values are padded to words; `end` is word-aligned
  }
  return true;
}

// What XOR-MAPPED-ADDRESS XORs an address with: the magic cookie followed by
// the transaction ID (IPv4 uses the first four bytes).
std::array<uint8_t, 16> XorPad(const TxID& tx) {
  std::array<uint8_t, 16> pad{static_cast<uint8_t>(kMagicCookie >> 24), static_cast<uint8_t>(kMagicCookie >> 16),
                              static_cast<uint8_t>(kMagicCookie >> 8), static_cast<uint8_t>(kMagicCookie)};
  std::memcpy(pad.data() + 4, tx.data(), tx.size());
  return pad;
}

// Reads a (XOR-)MAPPED-ADDRESS value: reserved byte, family (1: IPv4, 2:
// IPv6), port, address of exactly that family's size.
std::optional<util::netip::AddrPort> ReadAddress(std::span<const uint8_t> v, bool xored, const TxID& tx) {
  if (v.size() < 4) return std::nullopt;
  const uint8_t family = v[1];
  const size_t addr_len = family == 1 ? 4 : family == 2 ? 16 : 0;
  if (addr_len == 0 || v.size() != 4 + addr_len) return std::nullopt;
  uint16_t port = Get16(v.data() + 2);
  std::array<uint8_t, 16> addr{};
  std::memcpy(addr.data(), v.data() + 4, addr_len);
  if (xored) {
    // The port is XORed with the cookie's top half, the address with the
    // cookie followed by the transaction ID.
    port ^= static_cast<uint16_t>(kMagicCookie >> 16);
    const auto pad = XorPad(tx);
    for (size_t i = 0; i < addr_len; ++i) addr[i] ^= pad[i];
  }
  const util::netip::Addr ip =
      family == 1 ? util::netip::Addr::V4({addr[0], addr[1], addr[2], addr[3]}) : util::netip::Addr::V6(addr);
  return util::netip::AddrPort(ip, port);
}

uint16_t TypeOf(std::span<const uint8_t> b) { return Get16(b.data()); }

}  // namespace

TxID NewTxID() {
  TxID tx;
  key::detail::ReadRandom(tx);
  return tx;
}

std::vector<uint8_t> Request(const TxID& tx) {
  std::vector<uint8_t> msg = Header(kBindingRequest, tx);
  Put16(msg, kAttrSoftware);
  Put16(msg, sizeof(kSoftware) - 1);
  msg.insert(msg.end(), kSoftware, kSoftware + sizeof(kSoftware) - 1);
  AppendFingerprint(msg);
  return msg;
}

bool Is(std::span<const uint8_t> b) {
  return b.size() >= kHeaderLen && (b[0] & 0xC0) == 0 && Get32(b.data() + 4) == kMagicCookie;
}

util::Result<TxID> ParseBindingRequest(std::span<const uint8_t> b) {
  if (!Is(b)) return Err().request_not_stun;
  if (TypeOf(b) != kBindingRequest) return Err().not_binding_request;
  const size_t end = kHeaderLen + Get16(b.data() + 2);
  bool fingerprint_ok = true;
  const bool walked = WalkAttributes(b, [&](const Attribute& a) {
    if (a.type != kAttrFingerprint) return true;
    // The fingerprint is the last attribute and covers all before it.
    if (a.value.size() != 4 || a.offset + 8 != end) return false;
    fingerprint_ok = (Crc32(b.first(a.offset)) ^ kFingerprintXor) == Get32(a.value.data());
    return true;
  });
  if (!walked) return Err().request_malformed;
  if (!fingerprint_ok) return Err().fingerprint;
  return TxOf(b);
}

std::vector<uint8_t> Response(const TxID& tx, const util::netip::AddrPort& mapped) {
  const util::netip::Addr ip = mapped.addr();
  std::vector<uint8_t> msg = Header(kBindingSuccess, tx);
  Put16(msg, kAttrXorMappedAddress);
  Put16(msg, ip.Is4() ? 8 : 20);
  msg.push_back(0);
  msg.push_back(ip.Is4() ? 1 : 2);
  Put16(msg, mapped.port() ^ static_cast<uint16_t>(kMagicCookie >> 16));
  const auto pad = XorPad(tx);
  const auto v4 = ip.As4();
  const std::span<const uint8_t> bytes = ip.Is4() ? std::span<const uint8_t>(v4) : std::span<const uint8_t>(ip.As16());
  for (size_t i = 0; i < bytes.size(); ++i) msg.push_back(bytes[i] ^ pad[i]);
  SetLength(msg);
  return msg;
}

util::Result<BindingResponse> ParseResponse(std::span<const uint8_t> b) {
  if (!Is(b)) return Err().not_stun;
  if (TypeOf(b) != kBindingSuccess) return Err().not_response;
  const TxID tx = TxOf(b);
  std::optional<util::netip::AddrPort> xored, plain;
  const bool walked = WalkAttributes(b, [&](const Attribute& a) {
    const bool is_xor = a.type == kAttrXorMappedAddress || a.type == kAttrXorMappedAddressOld;
    if (!is_xor && a.type != kAttrMappedAddress) return true;
    auto addr = ReadAddress(a.value, is_xor, tx);
    if (!addr) return false;
    auto& slot = is_xor ? xored : plain;
    if (!slot) slot = addr;  // the first of each kind counts
    return true;
  });
  if (!walked) return Err().malformed;
  if (!xored && !plain) return Err().no_address;
  return BindingResponse{tx, xored ? *xored : *plain};
}

}  // namespace stun
