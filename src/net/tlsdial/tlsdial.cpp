#include "net/tlsdial/tlsdial.h"

#include <boost/asio/ssl.hpp>
#include <openssl/x509v3.h>

#include "util/format.h"

namespace tlsdial {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

// Asio's TLS stream wants its next layer to name a lowest layer; a Conn is
// its own.
class Layer {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = Layer;
  explicit Layer(util::Conn& conn) : conn_(&conn) {}
  executor_type get_executor() { return conn_->get_executor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& t) {
    return conn_->async_read_some(b, std::forward<Token>(t));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& t) {
    return conn_->async_write_some(b, std::forward<Token>(t));
  }

 private:
  util::Conn* conn_;
};

class TLSConn final : public util::Conn {
 public:
  TLSConn(std::unique_ptr<util::Conn> inner, std::shared_ptr<ssl::context> ctx)
      : inner_(std::move(inner)), ctx_(std::move(ctx)), stream_(Layer(*inner_), *ctx_) {}

  ssl::stream<Layer>& stream() { return stream_; }
  executor_type get_executor() override { return inner_->get_executor(); }
  // TLS has no half-close the peer could tell from a truncation.
  util::Error CloseWrite() override { return util::Error::New("tls: half-close is not supported"); }
  util::Error Close() override { return inner_->Close(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }

 protected:
  void StartRead(asio::mutable_buffer buffer, Handler handler) override {
    stream_.async_read_some(buffer, std::move(handler));
  }
  void StartWrite(asio::const_buffer buffer, Handler handler) override {
    stream_.async_write_some(buffer, std::move(handler));
  }

 private:
  std::unique_ptr<util::Conn> inner_;
  std::shared_ptr<ssl::context> ctx_;
  ssl::stream<Layer> stream_;
};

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
