// The TLS side of a relay connection: the node's TLS settings plus what the
// relay map says about the node's certificate.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lantcfg/zezemap.h"
#include "net/tlsdial/tlsdial.h"
#include "types/key/node.h"
#include "util/conn.h"
#include "util/context.h"

namespace zezehttp {

// The handshake with `node`, from the caller's settings (`base`: extra roots,
// log, health tracker) and the node's certificate name.
boost::asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> TLSClient(const util::Context& ctx,
                                                                           std::unique_ptr<util::Conn> conn,
                                                                           const lantcfg::ZEZENode& node,
                                                                           tlsdial::Config base);

}  // namespace zezehttp

namespace zezehttp {

// What a relay's meta certificate says: its node key and protocol version.
struct MetaCert {
  key::NodePublic key;
  int version = 0;
};

// The meta certificate among the server's certificates of a TLS connection
// made by TLSClient, when TLS 1.3 was negotiated: common name "zezekey" and
// the node key in hex, serial number under 256. Nothing otherwise.
std::optional<MetaCert> FindMetaCert(util::Conn& tls);

}  // namespace zezehttp
