// The TLS side of a relay connection: the node's TLS settings plus what the
// relay map says about the node's certificate.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lantcfg/zezemap.h"
#include "util/conn.h"
#include "util/context.h"

namespace zezehttp {

boost::asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> TLSClient(const util::Context& ctx,
                                                                           std::unique_ptr<util::Conn> conn,
                                                                           const lantcfg::ZEZENode& node,
                                                                           const std::string& extra_roots_pem);

}  // namespace zezehttp
