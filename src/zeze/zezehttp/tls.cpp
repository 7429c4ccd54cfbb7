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
  // A certificate name may pin the certificate itself, or name the
  // certificate to expect when it differs from the host name.
  constexpr std::string_view kPinPrefix = "sha256-raw:";
  if (node.CertName.rfind(kPinPrefix, 0) == 0) {
    config.pinned_cert_sha256 = node.CertName.substr(kPinPrefix.size());
  } else if (!node.CertName.empty() && node.CertName != node.HostName) {
    config.verify_name = node.CertName;
  }
  co_return co_await tlsdial::Client(ctx, std::move(conn), std::move(config));
}

}  // namespace zezehttp
