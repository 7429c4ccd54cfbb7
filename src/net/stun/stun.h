// STUN (RFC 5389) binding requests and responses as bytes: what a node sends
// to learn the address and port its packets appear to come from, and what a
// server answers. No sockets here; callers hand datagrams in and out.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "util/errors.h"
#include "util/netip/netip.h"

namespace stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderLen = 20;

inline constexpr uint16_t kBindingRequest = 0x0001;
inline constexpr uint16_t kBindingSuccess = 0x0101;

inline constexpr uint16_t kAttrMappedAddress = 0x0001;
inline constexpr uint16_t kAttrXorMappedAddress = 0x0020;
// The code XOR-MAPPED-ADDRESS had in drafts; some servers still send it.
inline constexpr uint16_t kAttrXorMappedAddressOld = 0x8020;
inline constexpr uint16_t kAttrSoftware = 0x8022;
inline constexpr uint16_t kAttrFingerprint = 0x8028;
inline constexpr uint32_t kFingerprintXor = 0x5354554E;

// What our requests name as their software.
inline constexpr char kSoftware[] = "lantnode";

using TxID = std::array<uint8_t, 12>;

// 12 bytes from the system's random source.
TxID NewTxID();

// The 40-byte binding request: header, SOFTWARE "lantnode", FINGERPRINT.
std::vector<uint8_t> Request(const TxID& tx);

// Looks like STUN: at least a header, the top two bits clear and the magic
// cookie in place. Cheap enough for every datagram on a shared port.
bool Is(std::span<const uint8_t> b);

// For servers: the transaction ID of a binding request. Its attributes must
// lie within its declared length, and a FINGERPRINT, when present, must be
// the last attribute and match.
util::Result<TxID> ParseBindingRequest(std::span<const uint8_t> b);

// A binding success response carrying `mapped` as XOR-MAPPED-ADDRESS, of the
// family `mapped` has: a server on a dual-stack socket unmaps IPv4 peers first.
std::vector<uint8_t> Response(const TxID& tx, const util::netip::AddrPort& mapped);

struct BindingResponse {
  TxID tx;
  util::netip::AddrPort mapped;
};

// Reads a binding success response. XOR-MAPPED-ADDRESS wins over
// MAPPED-ADDRESS; unknown attributes are skipped. Errors: "response is not a
// STUN packet", "STUN packet is not a response", "STUN response has
// malformed attributes", "STUN response has no mapped address".
util::Result<BindingResponse> ParseResponse(std::span<const uint8_t> b);

}  // namespace stun
