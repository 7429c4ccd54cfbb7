/*
 * Builds a TLS server context from a PEM certificate chain and its key, lets the caller add extra
 * chain certificates and cap the protocol version, and runs the server handshake over a
 * util::Conn. The context lives in a shared_ptr that each TLSConn made by Accept shares with the
 * config, so the context stays alive while connections use it.
 */
#include "net/tlsdial/server.h"

#include "net/tlsdial/tls_conn.h"
#include "util/format.h"

#include <openssl/pem.h>

namespace tlsdial {

struct ServerConfig::Impl {
  std::shared_ptr<ssl::context> ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
};

ServerConfig::~ServerConfig() = default;

util::Result<std::shared_ptr<ServerConfig>> ServerConfig::FromPEM(const std::string& cert_chain_pem,
                                                                  const std::string& key_pem) {
  auto config = std::shared_ptr<ServerConfig>(new ServerConfig());
  config->impl_ = std::make_unique<Impl>();
  auto& ctx = *config->impl_->ctx;
  // Switching off SSLv2, SSLv3, TLS 1.0 and TLS 1.1 leaves TLS 1.2 as the lowest version offered;
  // SetMaxVersion sets the highest.
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  boost::system::error_code ec;
  ctx.use_certificate_chain(asio::buffer(cert_chain_pem), ec);
  if (ec) return util::Errorf("tls: loading certificate: %s", ec.message());
  ctx.use_private_key(asio::buffer(key_pem), ssl::context::pem, ec);
  if (ec) return util::Errorf("tls: loading private key: %s", ec.message());
  // Catches a key from a different pair, which loading the key alone does not reject.
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1)
    return util::Error::New("tls: private key does not match the certificate");
  return config;
}

util::Error ServerConfig::AddChainCert(const std::string& cert_pem) {
  BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!cert) return util::Error::New("tls: extra chain certificate: no PEM certificate");
  // On success the context takes ownership of the certificate, as add0 calls do, so it is freed
  // here only on failure.
  const bool ok = SSL_CTX_add0_chain_cert(impl_->ctx->native_handle(), cert) == 1;
  if (!ok) {
    X509_free(cert);
    return util::Error::New("tls: extra chain certificate: not accepted");
  }
  return {};
}

void ServerConfig::SetMaxVersion(int version) { SSL_CTX_set_max_proto_version(impl_->ctx->native_handle(), version); }

boost::asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> Accept(const util::Context& ctx,
                                                                        std::unique_ptr<util::Conn> conn,
                                                                        std::shared_ptr<ServerConfig> config) {
  auto tls = std::make_unique<TLSConn>(std::move(conn), config->impl_->ctx);
  util::CancelScope scope(ctx);
  auto [ec] = co_await tls->stream().async_handshake(ssl::stream_base::server, scope.token());
  // The connection is closed on any failure. When the context is done, its own error is returned,
  // so a cancellation reads as a cancellation and not as a handshake failure.
  if (ec) {
    tls->Close().IgnoreError();
    if (ctx.Done()) co_return ctx.Err();
    co_return util::Error::FromCode(ec, "tls handshake: " + ec.message());
  }
  co_return std::unique_ptr<util::Conn>(std::move(tls));
}

}  // namespace tlsdial
