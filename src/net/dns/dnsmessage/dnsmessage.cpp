/*
 * Reads and writes DNS wire-format messages. Parsing goes header first, then questions, then the
 * three record sections, with ReadName following compression pointers only backwards; records keep
 * their byte offsets so the EDNS helpers can patch a message in place. Building goes through
 * Builder, which writes the header at once, keeps the answer, authority and additional sections in
 * separate buffers so records may be added in any order, and joins them with their final counts in
 * Finish. ErrorResponse combines both to answer a query with only an error code.
 */
#include "net/dns/dnsmessage/dnsmessage.h"

#include "util/byteorder.h"
#include "util/format.h"

namespace dnsmessage {

namespace {

// The name limit covers the whole encoded name, length bytes and the root's zero byte included;
// the label limit is one label's length.
constexpr size_t kMaxNameWire = 255;
constexpr size_t kMaxLabel = 63;
// A question is at least a root name and two 16-bit fields, a record that
// plus a TTL and a data length: counts beyond what the bytes could hold are
// refused before anything is allocated.
constexpr size_t kMinQuestion = 5, kMinRecord = 11;

util::Error Truncated(std::string_view what) { return util::Errorf("%s: message too short", what); }

// Bytes that would be ambiguous or unprintable as text (dot, backslash, space and controls, 0x7f
// upward) become a backslash and three decimal digits, e.g. a space becomes "\032"; EncodeName
// reads the same escape back.
void AppendLabelText(std::string& out, std::span<const uint8_t> label) {
  for (uint8_t c : label) {
    if (c == '.' || c == '\\' || c <= 0x20 || c >= 0x7f) {
      out += util::Sprintf("\\%03d", static_cast<int>(c));
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '.';
}

void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
// Big-endian, high half first, e.g. 0x00000e10 gives 00 00 0e 10.
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v >> 16));
  Put16(b, static_cast<uint16_t>(v));
}

// Leaves off just past the record's data. Offset points at the type field after the name, which
// lets ClampEDNSBufferSize patch the class at Offset + 2; DataOffset points at the data, which is
// not copied.
util::Result<Resource> ReadResource(std::span<const uint8_t> msg, size_t& off) {
  Resource r;
  auto name = ReadName(msg, off);
  if (!name) return name.error();
  r.Name = std::move(*name);
  // Ten fixed bytes follow the name: type, class, 32-bit TTL and data length.
  if (msg.size() - off < 10) return Truncated("resource header");
  r.Offset = off;
  r.Type = util::GetBE16(&msg[off]);
  r.Class = util::GetBE16(&msg[off + 2]);
  r.TTL = static_cast<uint32_t>(util::GetBE16(&msg[off + 4])) << 16 | util::GetBE16(&msg[off + 6]);
  r.DataLength = util::GetBE16(&msg[off + 8]);
  off += 10;
  if (msg.size() - off < r.DataLength) return Truncated("resource data");
  r.DataOffset = off;
  off += r.DataLength;
  return r;
}

}  // namespace

const util::Error& ErrNoQuestions() {
  static const util::Error err = util::Error::New("no DNS questions");
  return err;
}

util::Result<Header> ParseHeader(std::span<const uint8_t> msg) {
  if (msg.size() < kHeaderLen) return Truncated("header");
  Header h;
  h.ID = util::GetBE16(&msg[0]);
  const uint16_t flags = util::GetBE16(&msg[2]);
  // Layout of the flags word: QR at bit 15, opcode in bits 11 to 14, AA, TC, RD and RA at bits 10
  // to 7, AD and CD at 5 and 4, the response code in the low four bits; e.g. 0x8180 is a response
  // with RD and RA set and code 0.
  h.Response = flags & 0x8000;
  h.OpCode = (flags >> 11) & 0xf;
  h.Authoritative = flags & 0x0400;
  h.Truncated = flags & 0x0200;
  h.RecursionDesired = flags & 0x0100;
  h.RecursionAvailable = flags & 0x0080;
  h.AuthenticData = flags & 0x0020;
  h.CheckingDisabled = flags & 0x0010;
  h.RCode = flags & 0xf;
  h.QDCount = util::GetBE16(&msg[4]);
  h.ANCount = util::GetBE16(&msg[6]);
  h.NSCount = util::GetBE16(&msg[8]);
  h.ARCount = util::GetBE16(&msg[10]);
  return h;
}

// Returns dotted text ending in a dot and advances offset in place: past the zero byte, or, once a
// pointer was followed, just past that first pointer's two bytes. E.g. at offset 12 the bytes 01
// 'a' 01 'b' 00 give "a.b.", wire length 5, offset 17. The wire length adds up labels on both
// sides of jumps.
util::Result<std::string> ReadName(std::span<const uint8_t> msg, size_t& offset) {
  std::string out;
  size_t pos = offset;
  size_t wire_len = 0;
  bool jumped = false;
  // Each pointer must lead strictly before the label that holds it, so a
  // chain of pointers always ends.
  size_t limit = pos;
  for (;;) {
    if (pos >= msg.size()) return Truncated("name");
    const uint8_t len = msg[pos];
    // Both top bits set mark a pointer whose other 14 bits give an absolute offset in the message.
    if ((len & 0xc0) == 0xc0) {
      if (pos + 1 >= msg.size()) return Truncated("name pointer");
      const size_t target = static_cast<size_t>(len & 0x3f) << 8 | msg[pos + 1];
      // Before any jump, limit trails the current label, so a pointer must lead before itself;
      // after a jump, limit is the latest target, so each further pointer must lead before the
      // previous target and the chain ends.
      if (target >= limit) return util::Error::New("name pointer does not point backwards");
      if (target < kHeaderLen) return util::Error::New("name pointer into the header");
      if (!jumped) offset = pos + 2;
      jumped = true;
      limit = target;
      pos = target;
      continue;
    }
    // The top-bit patterns 01 and 10 are refused.
    if (len & 0xc0) return util::Errorf("reserved label type 0x%02x", len);
    wire_len += 1 + len;
    if (wire_len > kMaxNameWire) return util::Error::New("name too long");
    if (len == 0) {
      if (!jumped) offset = pos + 1;
      break;
    }
    // pos is already inside msg, so this subtraction cannot wrap.
    if (msg.size() - pos - 1 < len) return Truncated("label");
    AppendLabelText(out, msg.subspan(pos + 1, len));
    pos += 1 + len;
    if (!jumped) limit = pos;
  }
  // Only the root name has no labels; it comes back as ".".
  if (out.empty()) out = ".";
  return out;
}

util::Result<FirstQuestion> ParseFirstQuestion(std::span<const uint8_t> msg) {
  auto h = ParseHeader(msg);
  if (!h) return h.error();
  // Unlike Parse, a message without a question fails here; only the header and first question are
  // read, so later sections are not checked.
  if (h->QDCount == 0) return ErrNoQuestions();
  FirstQuestion fq{*h, {}, kHeaderLen};
  auto name = ReadName(msg, fq.End);
  if (!name) return name.error();
  if (msg.size() - fq.End < 4) return Truncated("question");
  fq.question.Name = std::move(*name);
  fq.question.Type = util::GetBE16(&msg[fq.End]);
  fq.question.Class = util::GetBE16(&msg[fq.End + 2]);
  fq.End += 4;
  return fq;
}

util::Result<Message> Parse(std::span<const uint8_t> msg) {
  auto h = ParseHeader(msg);
  if (!h) return h.error();
  // ParseHeader already ensured the header fits, so body cannot wrap. E.g. QDCount 1 and ANCount 2
  // need 1*5 + 2*11 = 27 bytes after the header; a bare header claiming 65535 answers is refused
  // before reserve allocates for them.
  const size_t body = msg.size() - kHeaderLen;
  if (h->QDCount * kMinQuestion + (size_t{h->ANCount} + h->NSCount + h->ARCount) * kMinRecord > body)
    return util::Errorf("section counts (%d, %d, %d, %d) exceed the message's %d bytes", h->QDCount, h->ANCount,
                        h->NSCount, h->ARCount, msg.size());
  Message m;
  m.header = *h;
  size_t off = kHeaderLen;
  m.Questions.reserve(h->QDCount);
  for (uint16_t i = 0; i < h->QDCount; i++) {
    auto name = ReadName(msg, off);
    if (!name) return name.error();
    if (msg.size() - off < 4) return Truncated("question");
    m.Questions.push_back({std::move(*name), util::GetBE16(&msg[off]), util::GetBE16(&msg[off + 2])});
    off += 4;
  }
  // Sections are read in wire order: answers, authorities, additionals, each into its own vector.
  const std::pair<uint16_t, std::vector<Resource>*> sections[] = {
      {h->ANCount, &m.Answers}, {h->NSCount, &m.Authorities}, {h->ARCount, &m.Additionals}};
  for (const auto& [count, out] : sections) {
    out->reserve(count);
    for (uint16_t i = 0; i < count; i++) {
      auto r = ReadResource(msg, off);
      if (!r) return r.error();
      out->push_back(std::move(*r));
    }
  }
  return m;
}

namespace {

// The first OPT record in the additional section is the one used.
const Resource* FindOPT(const Message& m) {
  for (const auto& r : m.Additionals)
    if (r.Type == TypeOPT) return &r;
  return nullptr;
}

}  // namespace

std::optional<uint16_t> EDNSBufferSize(std::span<const uint8_t> msg) {
  auto m = Parse(msg);
  if (!m) return std::nullopt;
  const Resource* opt = FindOPT(*m);
  if (!opt) return std::nullopt;
  // An OPT record carries the sender's UDP payload size in its class field; nullopt covers both an
  // unparsable message and one without OPT.
  return opt->Class;
}

// Only ever lowers the size, in place; true means the message parsed, whether or not it had an OPT
// record or needed a change.
bool ClampEDNSBufferSize(std::span<uint8_t> msg, uint16_t max) {
  auto m = Parse(msg);
  if (!m) return false;
  if (const Resource* opt = FindOPT(*m); opt && opt->Class > max) util::PutBE16(&msg[opt->Offset + 2], max);
  return true;
}

void SetTruncated(std::span<uint8_t> msg) {
  // Byte 2 is the high byte of the flags word, so 0x02 here is the TC bit 0x0200 that ParseHeader
  // reads; shorter buffers are left unchanged.
  if (msg.size() >= 3) msg[2] |= 0x02;
}

bool IsTruncated(std::span<const uint8_t> msg) { return msg.size() >= 3 && (msg[2] & 0x02); }

// Reads the text form that ReadName writes: labels end at each unescaped dot, a backslash with
// three digits gives that byte value and a backslash with any other character gives that
// character. A missing final dot is accepted, so "a.b" and "a.b." both encode to 01 'a' 01 'b' 00.
util::Result<std::vector<uint8_t>> EncodeName(std::string_view name) {
  if (name.empty()) return util::Error::New("empty name");
  std::vector<uint8_t> out;
  if (name == ".") return std::vector<uint8_t>{0};
  std::vector<uint8_t> label;
  auto end_label = [&]() -> util::Error {
    // An empty label comes from a leading dot or two dots in a row.
    if (label.empty()) return util::Errorf("empty label in %q", name);
    if (label.size() > kMaxLabel) return util::Errorf("label too long in %q", name);
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    label.clear();
    return {};
  };
  for (size_t i = 0; i < name.size(); i++) {
    const char c = name[i];
    if (c == '.') {
      if (auto err = end_label()) return err;
    } else if (c == '\\') {
      // Needs all three digits; otherwise only the next character is taken, so "\12x" gives the
      // byte '1' followed by plain "2x".
      if (i + 3 < name.size() && isdigit(static_cast<unsigned char>(name[i + 1])) &&
          isdigit(static_cast<unsigned char>(name[i + 2])) && isdigit(static_cast<unsigned char>(name[i + 3]))) {
        const int v = (name[i + 1] - '0') * 100 + (name[i + 2] - '0') * 10 + (name[i + 3] - '0');
        if (v > 255) return util::Errorf("bad escape in %q", name);
        label.push_back(static_cast<uint8_t>(v));
        i += 3;
      } else if (i + 1 < name.size()) {
        label.push_back(static_cast<uint8_t>(name[++i]));
      } else {
        return util::Errorf("bad escape in %q", name);
      }
    } else {
      label.push_back(static_cast<uint8_t>(c));
    }
  }
  if (!label.empty()) {
    if (auto err = end_label()) return err;
  }
  out.push_back(0);
  if (out.size() > kMaxNameWire) return util::Errorf("name too long: %q", name);
  return out;
}

// Requires the final dot as well as a valid encoding; "." qualifies.
bool IsFQDN(std::string_view name) { return name.ends_with('.') && EncodeName(name).ok(); }

// The section counts are left zero here; Finish writes them.
Builder::Builder(const Header& h) {
  buf_.resize(kHeaderLen);
  util::PutBE16(&buf_[0], h.ID);
  uint16_t flags = static_cast<uint16_t>((h.OpCode & 0xf) << 11) | (h.RCode & 0xf);
  if (h.Response) flags |= 0x8000;
  if (h.Authoritative) flags |= 0x0400;
  if (h.Truncated) flags |= 0x0200;
  if (h.RecursionDesired) flags |= 0x0100;
  if (h.RecursionAvailable) flags |= 0x0080;
  if (h.AuthenticData) flags |= 0x0020;
  if (h.CheckingDisabled) flags |= 0x0010;
  util::PutBE16(&buf_[2], flags);
}

util::Error Builder::Question(const dnsmessage::Question& q) {
  auto name = EncodeName(q.Name);
  if (!name) return name.error();
  buf_.insert(buf_.end(), name->begin(), name->end());
  Put16(buf_, q.Type);
  Put16(buf_, q.Class);
  qdcount_++;
  return {};
}

// The class is always IN; data over 65535 bytes is refused because its length field has 16 bits. A
// failed call appends nothing and leaves the counts unchanged.
util::Error Builder::Record(Section s, std::string_view name, uint16_t type, uint32_t ttl,
                            std::span<const uint8_t> data) {
  auto wire = EncodeName(name);
  if (!wire) return wire.error();
  if (data.size() > 0xffff) return util::Error::New("record data too long");
  auto& out = sections_[static_cast<int>(s)];
  out.insert(out.end(), wire->begin(), wire->end());
  Put16(out, type);
  Put16(out, ClassINET);
  Put32(out, ttl);
  Put16(out, static_cast<uint16_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  counts_[static_cast<int>(s)]++;
  return {};
}

util::Error Builder::A(Section s, std::string_view name, util::netip::Addr addr, uint32_t ttl) {
  if (!addr.Is4()) return util::Errorf("A record for non-IPv4 address %v", addr);
  auto b = addr.As4();
  return Record(s, name, TypeA, ttl, b);
}

util::Error Builder::AAAA(Section s, std::string_view name, util::netip::Addr addr, uint32_t ttl) {
  if (!addr.Is6()) return util::Errorf("AAAA record for non-IPv6 address %v", addr);
  return Record(s, name, TypeAAAA, ttl, addr.As16());
}

util::Error Builder::PTR(Section s, std::string_view name, std::string_view target, uint32_t ttl) {
  auto data = EncodeName(target);
  if (!data) return data.error();
  // The target is written in full, without compression.
  return Record(s, name, TypePTR, ttl, *data);
}

util::Error Builder::SOA(Section s, std::string_view name, const SOAData& soa, uint32_t ttl) {
  auto ns = EncodeName(soa.NS);
  if (!ns) return ns.error();
  auto mbox = EncodeName(soa.MBox);
  if (!mbox) return mbox.error();
  std::vector<uint8_t> data = std::move(*ns);
  data.insert(data.end(), mbox->begin(), mbox->end());
  // The five 32-bit fields follow the two names in this order.
  for (uint32_t v : {soa.Serial, soa.Refresh, soa.Retry, soa.Expire, soa.MinTTL}) Put32(data, v);
  return Record(s, name, TypeSOA, ttl, data);
}

util::Error Builder::TXT(Section s, std::string_view name, const std::vector<std::string>& texts, uint32_t ttl) {
  std::vector<uint8_t> data;
  for (const auto& t : texts) {
    // Each string gets a one-byte length prefix, hence the 255 limit; an empty list gives empty
    // data.
    if (t.size() > 255) return util::Error::New("TXT string longer than 255 bytes");
    data.push_back(static_cast<uint8_t>(t.size()));
    data.insert(data.end(), t.begin(), t.end());
  }
  return Record(s, name, TypeTXT, ttl, data);
}

// The class field holds udp_size; the TTL field (extended code, version and flags) and the data
// length are all zero, so no options are sent.
void Builder::OPT(uint16_t udp_size) {
  auto& out = sections_[static_cast<int>(Section::Additional)];
  out.push_back(0);  // the root name
  Put16(out, TypeOPT);
  Put16(out, udp_size);
  Put32(out, 0);  // extended code, version and flags
  Put16(out, 0);
  counts_[static_cast<int>(Section::Additional)]++;
}

// Copies ID, opcode and the recursion-desired bit from the query; fails only when the query lacks
// a full header, and omits the question when it cannot be read or encoded.
util::Result<std::vector<uint8_t>> ErrorResponse(std::span<const uint8_t> query, uint8_t rcode) {
  auto h = ParseHeader(query);
  if (!h) return h.error();
  Header out;
  out.ID = h->ID;
  out.Response = true;
  out.OpCode = h->OpCode;
  out.RecursionDesired = h->RecursionDesired;
  out.RecursionAvailable = h->RecursionDesired;
  out.RCode = rcode;
  Builder b(out);
  // The question is written out again: a compression pointer copied as it
  // was would point into this answer's own, different bytes.
  if (auto fq = ParseFirstQuestion(query)) b.Question(fq->question).IgnoreError();
  return b.Finish();
}

// Moves the header buffer into the result, writes the question count and the three section counts
// at header offsets 4, 6, 8 and 10, and appends the sections in wire order.
std::vector<uint8_t> Builder::Finish() {
  std::vector<uint8_t> out = std::move(buf_);
  util::PutBE16(&out[4], qdcount_);
  for (int i = 0; i < 3; i++) {
    util::PutBE16(&out[6 + 2 * i], counts_[i]);
    out.insert(out.end(), sections_[i].begin(), sections_[i].end());
  }
  return out;
}

}  // namespace dnsmessage
