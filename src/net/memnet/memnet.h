// In-memory connections: a pair of util::Conn joined back to back, each
// direction a bounded buffer, with half-close, for the in-process API and
// for tests of anything that speaks over a connection.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "util/conn.h"

namespace memnet {

// Two connected ends on `executor`; what one writes the other reads. A
// writer waits while the other side holds `buffer_limit` unread bytes.
std::pair<std::unique_ptr<util::Conn>, std::unique_ptr<util::Conn>> Pipe(boost::asio::any_io_executor executor,
                                                                         std::string addr_a = "memnet-a",
                                                                         std::string addr_b = "memnet-b",
                                                                         size_t buffer_limit = 256 << 10);

}  // namespace memnet
