// Whole-stream reads and writes on connections in tests.
#pragma once

#include <array>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "util/conn.h"

namespace brimtest {

namespace asio = boost::asio;

// Reads `conn` until it ends: what arrived, and the error that ended it
// (eof for an orderly end).
inline asio::awaitable<std::pair<std::string, boost::system::error_code>> ReadToEnd(util::Conn& conn) {
  std::string out;
  std::array<char, 64 << 10> buf;
  for (;;) {
    auto [ec, n] = co_await conn.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    out.append(buf.data(), n);
    if (ec) co_return std::make_pair(std::move(out), ec);
  }
}

inline asio::awaitable<std::string> ReadAll(util::Conn& conn) { co_return (co_await ReadToEnd(conn)).first; }

// The error that ended the stream, once it has been read to its end.
inline asio::awaitable<boost::system::error_code> ReadError(util::Conn& conn) {
  co_return (co_await ReadToEnd(conn)).second;
}

inline asio::awaitable<boost::system::error_code> WriteAll(util::Conn& conn, std::string data) {
  auto [ec, n] = co_await asio::async_write(conn, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

}  // namespace brimtest
