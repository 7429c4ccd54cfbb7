#include "net/tlsdial/tlsdial.h"

#include "net/tlsdial/tls_conn.h"

#include <boost/asio/ssl.hpp>
#include <openssl/x509v3.h>

#include "util/format.h"

namespace tlsdial {

namespace {

std::string VerifyErrorText(long code) { return X509_verify_cert_error_string(code); }

}  // namespace

asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> Client(const util::Context& ctx,
                                                                 std::unique_ptr<util::Conn> conn,
                                                                 Config config) {
  auto tls_ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  tls_ctx->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                       ssl::context::no_tlsv1_1);
  boost::system::error_code ec;
  tls_ctx->set_default_verify_paths(ec);
  if (!config.extra_roots_pem.empty()) {
    tls_ctx->add_certificate_authority(asio::buffer(config.extra_roots_pem), ec);
    if (ec) co_return util::Errorf("tlsdial: extra roots: %s", ec.message());
  }
  auto tls = std::make_unique<TLSConn>(std::move(conn), tls_ctx);
  SSL* ssl_handle = tls->stream().native_handle();
  if (!config.server_name.empty()) {
    SSL_set_tlsext_host_name(ssl_handle, config.server_name.c_str());
    SSL_set1_host(ssl_handle, config.server_name.c_str());
  }
  const bool verify = !config.insecure_skip_verify;
  const bool report_only = verify && config.on_verify_failure != nullptr;
  // Report-only checks let the handshake finish and read the outcome after.
  tls->stream().set_verify_mode(verify && !report_only ? ssl::verify_peer : ssl::verify_none);

  util::CancelScope scope(ctx);
  auto [hec] = co_await tls->stream().async_handshake(ssl::stream_base::client, scope.token());
  if (hec) {
    tls->Close();
    if (ctx.Done()) co_return ctx.Err();
    long vr = SSL_get_verify_result(ssl_handle);
    if (vr != X509_V_OK)
      co_return util::Errorf("tls: failed to verify certificate for %q: %s", config.server_name, VerifyErrorText(vr));
    co_return util::Error::FromCode(hec, "tls handshake: " + hec.message());
  }
  if (report_only) {
    X509* cert = SSL_get1_peer_certificate(ssl_handle);
    long vr = cert ? SSL_get_verify_result(ssl_handle) : X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT;
    if (cert) X509_free(cert);
    if (vr != X509_V_OK)
      config.on_verify_failure(util::Errorf("x509: %s", VerifyErrorText(vr)));
  }
  co_return std::unique_ptr<util::Conn>(std::move(tls));
}

}  // namespace tlsdial
