#include "zeze/zezehttp/tls.h"

#include "net/tlsdial/tlsdial.h"

namespace zezehttp {

boost::asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> TLSClient(const util::Context& ctx,
                                                                           std::unique_ptr<util::Conn> conn,
                                                                           const lantcfg::ZEZENode& node,
                                                                           const std::string& extra_roots_pem) {
  tlsdial::Config config;
  config.server_name = node.HostName;
  config.extra_roots_pem = extra_roots_pem;
  config.insecure_skip_verify = node.InsecureForTests;
  co_return co_await tlsdial::Client(ctx, std::move(conn), std::move(config));
}

}  // namespace zezehttp
