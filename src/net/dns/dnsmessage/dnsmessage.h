// The DNS message format: a defensive reader for messages from anywhere
// (every offset and count checked, compression pointers only backwards so
// they cannot loop) and a writer for the answers the node builds itself.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"
#include "util/netip/netip.h"

namespace dnsmessage {

inline constexpr size_t kHeaderLen = 12;

enum Type : uint16_t {
  TypeA = 1,
  TypeNS = 2,
  TypeCNAME = 5,
  TypeSOA = 6,
  TypePTR = 12,
  TypeHINFO = 13,
  TypeTXT = 16,
  TypeAAAA = 28,
  TypeOPT = 41,
  TypeAXFR = 252,
  TypeALL = 255,
};
inline constexpr uint16_t ClassINET = 1;

enum RCode : uint8_t {
  RCodeSuccess = 0,
  RCodeFormatError = 1,
  RCodeServerFailure = 2,
  RCodeNameError = 3,  // NXDOMAIN
  RCodeNotImplemented = 4,
  RCodeRefused = 5,
};

struct Header {
  uint16_t ID = 0;
  bool Response = false;
  uint8_t OpCode = 0;
  bool Authoritative = false;
  bool Truncated = false;
  bool RecursionDesired = false;
  bool RecursionAvailable = false;
  bool AuthenticData = false;
  bool CheckingDisabled = false;
  uint8_t RCode = 0;
  uint16_t QDCount = 0, ANCount = 0, NSCount = 0, ARCount = 0;
};

// Names are in presentation form: labels joined by dots with a final dot
// ("example.com.", the root is "."); a dot, backslash or byte outside
// printable ASCII inside a label is written "\DDD" in decimal.
struct Question {
  std::string Name;
  uint16_t Type = 0;
  uint16_t Class = 0;
};

struct Resource {
  std::string Name;
  uint16_t Type = 0;
  uint16_t Class = 0;
  uint32_t TTL = 0;
  size_t Offset = 0;  // where the record's type field starts in the message
  size_t DataOffset = 0, DataLength = 0;
};

struct Message {
  Header header;
  std::vector<Question> Questions;
  std::vector<Resource> Answers, Authorities, Additionals;
};

util::Result<Header> ParseHeader(std::span<const uint8_t> msg);
// Reads the name at `offset`, moving `offset` past it (past the first
// pointer when the name is compressed).
util::Result<std::string> ReadName(std::span<const uint8_t> msg, size_t& offset);
// The header and the first question; ErrNoQuestions() when there is none.
struct FirstQuestion {
  Header header;
  Question question;
  size_t End = 0;  // offset just past the question
};
util::Result<FirstQuestion> ParseFirstQuestion(std::span<const uint8_t> msg);
const util::Error& ErrNoQuestions();  // "no DNS questions"
// The whole message with every section.
util::Result<Message> Parse(std::span<const uint8_t> msg);

// The UDP payload size of the message's OPT record; none without one (or
// when the message does not parse).
std::optional<uint16_t> EDNSBufferSize(std::span<const uint8_t> msg);
// Lowers the OPT record's UDP payload size to `max` when it is larger; the
// message is rewritten in place. False when the message does not parse.
bool ClampEDNSBufferSize(std::span<uint8_t> msg, uint16_t max);
void SetTruncated(std::span<uint8_t> msg);
bool IsTruncated(std::span<const uint8_t> msg);
inline uint8_t RCodeOf(std::span<const uint8_t> msg) { return msg.size() >= 4 ? msg[3] & 0x0f : 0; }

// Encodes a presentation-form name; an error for empty or oversized labels
// or a name longer than 255 bytes on the wire.
util::Result<std::vector<uint8_t>> EncodeName(std::string_view name);
// Whether `name` is a valid fully qualified name (ends in a dot and encodes).
bool IsFQDN(std::string_view name);

// An answer to `query` with only a response code: the query's ID, op code
// and recursion-desired bit (recursion-available copies it), and its first
// question (uncompressed), when it has one that parses.
util::Result<std::vector<uint8_t>> ErrorResponse(std::span<const uint8_t> query, uint8_t rcode);

// Writes a message section by section: the header counts follow what was
// added.
class Builder {
 public:
  explicit Builder(const Header& h);
  util::Error Question(const dnsmessage::Question& q);
  enum class Section { Answer, Authority, Additional };
  util::Error A(Section s, std::string_view name, util::netip::Addr addr, uint32_t ttl);
  util::Error AAAA(Section s, std::string_view name, util::netip::Addr addr, uint32_t ttl);
  util::Error PTR(Section s, std::string_view name, std::string_view target, uint32_t ttl);
  struct SOAData {
    std::string NS, MBox;
    uint32_t Serial = 0, Refresh = 0, Retry = 0, Expire = 0, MinTTL = 0;
  };
  util::Error SOA(Section s, std::string_view name, const SOAData& soa, uint32_t ttl);
  util::Error TXT(Section s, std::string_view name, const std::vector<std::string>& texts, uint32_t ttl);
  // An OPT record (EDNS) with the given UDP payload size.
  void OPT(uint16_t udp_size);
  std::vector<uint8_t> Finish();

 private:
  util::Error Record(Section s, std::string_view name, uint16_t type, uint32_t ttl, std::span<const uint8_t> data);
  std::vector<uint8_t> buf_;
  // Records are appended per section and joined in order by Finish.
  std::vector<uint8_t> sections_[3];
  uint16_t counts_[3] = {0, 0, 0};
  uint16_t qdcount_ = 0;
};

}  // namespace dnsmessage
