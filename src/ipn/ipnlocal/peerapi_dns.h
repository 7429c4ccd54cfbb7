// The small part of the DNS message format that the peer API's readable
// query form needs: building a one-question query for a name, and turning an
// answer into JSON a person can read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"

namespace ipnlocal {

// A record type by its name ("A", "AAAA", "CNAME", "TXT"...) or number.
std::optional<uint16_t> DNSTypeFromString(std::string_view name);

// A recursive query for `name` (with or without its final dot) of `type`,
// class IN. Fails for a name that is empty, has an empty label or one longer
// than 63 bytes, is longer than 253 bytes, or holds characters other than
// letters, digits, '-' and '_'.
util::Result<std::vector<uint8_t>> BuildDNSQuery(std::string_view name, uint16_t type, uint16_t id = 0);

// The answer section of a DNS response as a JSON list of records
// ({"Name","Type","TTL","Data"}, addresses and names written out, other
// data in hexadecimal), or {"Error": "..."} for a failure code or a message
// that cannot be read. Ends with a line feed.
std::string DNSAnswerJSON(std::span<const uint8_t> response);

}  // namespace ipnlocal
