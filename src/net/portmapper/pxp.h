// NAT-PMP (RFC 6886) and PCP (RFC 6887) messages: requests built and
// responses parsed as plain bytes, with no sockets inside. Both protocols
// talk to the gateway's UDP port 5351; a response's first byte (version 0 or
// 2) tells them apart.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/errors.h"
#include "util/netip/netip.h"

namespace portmapper {

constexpr uint16_t kPxPPort = 5351;
constexpr uint32_t kMapLifetimeSec = 7200;

// --- NAT-PMP.
constexpr uint8_t kPMPVersion = 0;
constexpr uint8_t kPMPOpMapPublicAddr = 0;
constexpr uint8_t kPMPOpMapUDP = 1;
constexpr uint8_t kPMPOpReply = 0x80;

enum class PMPResultCode : uint16_t {
  OK = 0,
  UnsupportedVersion = 1,
  NotAuthorized = 2,
  NetworkFailure = 3,
  OutOfResources = 4,
  UnsupportedOpcode = 5,
};
std::string ToString(PMPResultCode c);

struct PMPResponse {
  uint8_t OpCode = 0;
  PMPResultCode ResultCode = PMPResultCode::OK;
  uint32_t SecondsSinceEpoch = 0;
  // Opcode 128: the public address (invalid for 0.0.0.0).
  util::netip::Addr PublicAddr;
  // Opcode 129.
  uint16_t InternalPort = 0;
  uint16_t ExternalPort = 0;
  uint32_t MappingValidSeconds = 0;
  std::string String() const;
};

std::vector<uint8_t> BuildPMPPublicAddrRequest();
// Lifetime 0 releases the mapping of `internalPort`.
std::vector<uint8_t> BuildPMPMapRequest(uint16_t internalPort, uint16_t suggestedExternalPort, uint32_t lifetimeSec);
// Nothing for bytes that are not a well-formed NAT-PMP response.
std::optional<PMPResponse> ParsePMPResponse(std::span<const uint8_t> pkt);

// --- PCP.
constexpr uint8_t kPCPVersion = 2;
constexpr uint8_t kPCPOpAnnounce = 0;
constexpr uint8_t kPCPOpMap = 1;
constexpr uint8_t kPCPOpReply = 0x80;
constexpr size_t kPCPHeaderLen = 24;
constexpr size_t kPCPMapLen = 60;
constexpr uint8_t kPCPProtoUDP = 17;

enum class PCPResultCode : uint8_t {
  OK = 0,
  NotAuthorized = 2,
  AddressMismatch = 12,
};
std::string ToString(PCPResultCode c);

using PCPNonce = std::array<uint8_t, 12>;

struct PCPResponse {
  uint8_t OpCode = 0;
  PCPResultCode ResultCode = PCPResultCode::OK;
  uint32_t Lifetime = 0;
  uint32_t Epoch = 0;
  std::string String() const;
};

struct PCPMapResponse {
  PCPResponse Header;
  PCPNonce Nonce{};
  util::netip::AddrPort External;
};

// `myIP` is this computer's address on the gateway's network.
std::vector<uint8_t> BuildPCPAnnounceRequest(const util::netip::Addr& myIP);
// Lifetime 0 releases: then the suggested external port is 0, and the
// suggested external address is all zero unless `prevExternal` is IPv4.
std::vector<uint8_t> BuildPCPMapRequest(const util::netip::Addr& myIP, const PCPNonce& nonce, uint16_t internalPort,
                                        uint16_t suggestedExternalPort, uint32_t lifetimeSec,
                                        const util::netip::Addr& prevExternal);
// The common header of any PCP response (at least 24 bytes, version 2,
// response bit set); nothing otherwise.
std::optional<PCPResponse> ParsePCPResponse(std::span<const uint8_t> pkt);
// A MAP response whose result is OK, or why it is not one.
util::Result<PCPMapResponse> ParsePCPMapResponse(std::span<const uint8_t> pkt);

}  // namespace portmapper
