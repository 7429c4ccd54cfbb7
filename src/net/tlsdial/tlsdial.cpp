#include "net/tlsdial/tlsdial.h"

#include "net/tlsdial/tls_conn.h"

#include <boost/asio/ssl.hpp>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>

#include "util/format.h"
#include "util/time.h"

namespace tlsdial {

namespace {

std::string VerifyErrorText(long code) { return X509_verify_cert_error_string(code); }

util::Time AsTime(const ASN1_TIME* t) {
  struct tm tm {};
  ASN1_TIME_to_tm(t, &tm);
  using namespace std::chrono;
  const sys_days day = year{tm.tm_year + 1900} / (tm.tm_mon + 1) / tm.tm_mday;
  return util::Time::FromSys(day + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec});
}

bool MatchesName(X509* cert, const std::string& name) {
  if (name.find_first_not_of("0123456789.:abcdefABCDEF") == std::string::npos && name.find_first_of(".:") != std::string::npos)
    return X509_check_ip_asc(cert, name.c_str(), 0) == 1;
  return X509_check_host(cert, name.data(), name.size(), 0, nullptr) == 1;
}

// Checks the pinned certificate the way a relay node names it.
util::Error CheckPinned(SSL* ssl, const std::string& server_name, const std::string& want_hex) {
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  X509* pinned = nullptr;
  for (int i = 0; chain && i < sk_X509_num(chain); i++) {
    X509* c = sk_X509_value(chain, i);
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(c), NID_commonName, cn, sizeof cn);
    if (std::string_view(cn).rfind("zezekey", 0) == 0) continue;  // a meta certificate, not the server's
    if (pinned) return util::Error::New("unexpected multiple certs presented");
    pinned = c;
  }
  if (!pinned) return util::Error::New("expected cert not presented");
  unsigned char der_hash[32];
  unsigned char* der = nullptr;
  int len = i2d_X509(pinned, &der);
  if (len <= 0) return util::Error::New("expected cert not presented");
  SHA256(der, static_cast<size_t>(len), der_hash);
  OPENSSL_free(der);
  if (util::Sprintf("%x", std::string_view(reinterpret_cast<char*>(der_hash), sizeof der_hash)) != want_hex)
    return util::Error::New("cert hash does not match expected cert hash");
  if (!MatchesName(pinned, server_name))
    return util::Errorf("cert does not match server name %q: %w", server_name,
                        util::Errorf("x509: certificate is not valid for %s", server_name));
  if (X509_cmp_current_time(X509_get0_notAfter(pinned)) < 0)
    return util::Errorf("cert expired %v", AsTime(X509_get0_notAfter(pinned)).FormatRFC3339Nano());
  if (X509_cmp_current_time(X509_get0_notBefore(pinned)) > 0)
    return util::Errorf("cert not yet valid until %v; is your clock correct?",
                        AsTime(X509_get0_notBefore(pinned)).FormatRFC3339Nano());
  return {};
}

}  // namespace

const util::Error& ErrCertificateNotVerified() {
  static const util::Error err = util::Error::New("certificate not verified");
  return err;
}

asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> Client(const util::Context& ctx,
                                                                 std::unique_ptr<util::Conn> conn,
                                                                 Config config) {
  auto tls_ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  tls_ctx->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                       ssl::context::no_tlsv1_1);
  boost::system::error_code ec;
  tls_ctx->set_default_verify_paths(ec);
  if (!config.ExtraRootsPEM.empty()) {
    tls_ctx->add_certificate_authority(asio::buffer(config.ExtraRootsPEM), ec);
    if (ec) co_return util::Errorf("tlsdial: extra roots: %s", ec.message());
  }
  auto tls = std::make_unique<TLSConn>(std::move(conn), tls_ctx);
  SSL* ssl_handle = tls->stream().native_handle();
  if (!config.ServerName.empty()) {
    SSL_set_tlsext_host_name(ssl_handle, config.ServerName.c_str());
    const std::string& name = config.VerifyName.empty() ? config.ServerName : config.VerifyName;
    SSL_set1_host(ssl_handle, name.c_str());
  }
  const bool pinned = !config.PinnedCertSHA256.empty() && !config.InsecureSkipVerify;
  const bool verify = !config.InsecureSkipVerify && !pinned;
  const bool report_only = verify && config.OnVerifyFailure != nullptr;
  // Report-only checks let the handshake finish and read the outcome after.
  tls->stream().set_verify_mode(verify && !report_only ? ssl::verify_peer : ssl::verify_none);

  util::CancelScope scope(ctx);
  auto [hec] = co_await tls->stream().async_handshake(ssl::stream_base::client, scope.token());
  if (hec) {
    tls->Close().IgnoreError();
    if (ctx.Done()) co_return ctx.Err();
    long vr = SSL_get_verify_result(ssl_handle);
    if (vr != X509_V_OK)
      co_return util::Error::Wrap(util::Sprintf("tls: failed to verify certificate for %q: %s", config.ServerName,
                                                VerifyErrorText(vr)),
                                  ErrCertificateNotVerified());
    co_return util::Error::FromCode(hec, "tls handshake: " + hec.message());
  }
  if (pinned) {
    if (util::Error err = CheckPinned(ssl_handle, config.ServerName, config.PinnedCertSHA256)) {
      tls->Close().IgnoreError();
      co_return err;
    }
  }
  if (report_only) {
    X509* cert = SSL_get1_peer_certificate(ssl_handle);
    long vr = cert ? SSL_get_verify_result(ssl_handle) : X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT;
    if (cert) X509_free(cert);
    if (vr != X509_V_OK)
      config.OnVerifyFailure(util::Errorf("x509: %s", VerifyErrorText(vr)));
  }
  co_return std::unique_ptr<util::Conn>(std::move(tls));
}

}  // namespace tlsdial
