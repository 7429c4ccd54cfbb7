// What tests must know about the platform they run on.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#ifdef _WIN32
#include <windows.h>
#endif

namespace brimtest {

// Whether this is a Windows program running under Wine.
inline bool UnderWine() {
#ifdef _WIN32
  static const bool wine = GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
#else
  return false;
#endif
}

// Whether `ec` is what a reader sees when its peer aborts the connection
// (closes it with a zero linger): a reset. Wine ignores the linger and closes
// such a socket gently unless unread data was left in it, so under Wine the
// stream may just end instead.
inline bool IsAbortSeenByPeer(const boost::system::error_code& ec) {
  return ec == boost::asio::error::connection_reset || (UnderWine() && ec == boost::asio::error::eof);
}

}  // namespace brimtest
