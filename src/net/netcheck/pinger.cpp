/*
 * Builds and checks ICMP echo messages. EchoRequest writes the type, then identifier and sequence
 * big-endian in bytes 4 to 7, appends the data, and fills the checksum last. IsEchoReply accepts
 * only type 0 with code 0, an optional identifier match, the sequence and identical data.
 */
#include "net/netcheck/pinger.h"

#include <algorithm>

#include "util/format.h"

namespace netcheck {

namespace {

constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kEchoRequest = 8;
constexpr size_t kHeaderLen = 8;

// One's-complement sum of big-endian 16-bit words with a zero-padded odd byte, carries folded back
// in and the result inverted.
uint16_t checksum(std::span<const uint8_t> b) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < b.size(); i += 2) sum += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
  if (b.size() % 2) sum += static_cast<uint32_t>(b.back() << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

const util::Error& ErrPermission() {
  static const util::Error err = util::Errorf("permission denied for ICMP sockets");
  return err;
}

std::vector<uint8_t> EchoRequest(uint16_t id, uint16_t seq, std::span<const uint8_t> data) {
  std::vector<uint8_t> b(kHeaderLen + data.size());
  b[0] = kEchoRequest;
  b[4] = static_cast<uint8_t>(id >> 8);
  b[5] = static_cast<uint8_t>(id);
  b[6] = static_cast<uint8_t>(seq >> 8);
  b[7] = static_cast<uint8_t>(seq);
  std::copy(data.begin(), data.end(), b.begin() + kHeaderLen);
  // Computed while bytes 2 and 3 are still zero from the vector's initialization, as the checksum
  // field must be.
  const uint16_t sum = checksum(b);
  b[2] = static_cast<uint8_t>(sum >> 8);
  b[3] = static_cast<uint8_t>(sum);
  return b;
}

bool IsEchoReply(std::span<const uint8_t> msg, int id, uint16_t seq, std::span<const uint8_t> data) {
  if (msg.size() < kHeaderLen || msg[0] != kEchoReply || msg[1] != 0) return false;
  if (id >= 0 && (msg[4] << 8 | msg[5]) != id) return false;
  if ((msg[6] << 8 | msg[7]) != seq) return false;
  const auto body = msg.subspan(kHeaderLen);
  // The four-iterator form also requires equal lengths, so a truncated or longer body fails.
  return std::equal(body.begin(), body.end(), data.begin(), data.end());
}

}  // namespace netcheck
