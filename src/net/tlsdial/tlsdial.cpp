/*
 * Dials TLS over an existing util::Conn and then checks the server's certificate itself, since the
 * library is told to verify nothing. A pinned SHA-256 replaces the root checks. Otherwise the
 * chain is tried against the system roots, then any extra roots, then the built-in root. The
 * result of the check updates the health tracker's warning for the server name, and only the first
 * failure per name is logged. A failed check either fails the dial or, when a callback is set, is
 * only reported to it.
 */
#include "net/tlsdial/tlsdial.h"

#include "net/tlsdial/roots.h"
#include "net/tlsdial/tls_conn.h"

#include <boost/asio/ssl.hpp>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <set>

#include "util/format.h"
#include "util/time.h"

namespace tlsdial {

namespace {

// ASN1_TIME_to_tm fills tm with years counted from 1900 and months counted from 0, so both are
// shifted before they form a chrono date; the fields are read as UTC.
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
  // Every certificate the peer sent is scanned, not only the leaf, and exactly one of them may
  // remain after the skipped ones.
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
  // With der starting as null, i2d_X509 allocates the encoding, so it is freed as soon as it has
  // been hashed.
  int len = i2d_X509(pinned, &der);
  if (len <= 0) return util::Error::New("expected cert not presented");
  SHA256(der, static_cast<size_t>(len), der_hash);
  OPENSSL_free(der);
  // The checks run in a fixed order: hash, then name, then expiry, then start of validity. Tests
  // match on the message prefix of whichever check fails first.
  if (util::Sprintf("%x", std::string_view(reinterpret_cast<char*>(der_hash), sizeof der_hash)) != want_hex)
    return util::Error::New("cert hash does not match expected cert hash");
  if (!MatchesName(pinned, server_name))
    return util::Errorf("cert does not match server name %q: %w", server_name,
                        util::Errorf("x509: certificate is not valid for %s", server_name));
  // X509_cmp_current_time is negative when the time lies before now, so a notAfter in the past
  // means expired, and a notBefore that compares positive is still in the future.
  if (X509_cmp_current_time(X509_get0_notAfter(pinned)) < 0)
    return util::Errorf("cert expired %v", AsTime(X509_get0_notAfter(pinned)).FormatRFC3339Nano());
  if (X509_cmp_current_time(X509_get0_notBefore(pinned)) > 0)
    return util::Errorf("cert not yet valid until %v; is your clock correct?",
                        AsTime(X509_get0_notBefore(pinned)).FormatRFC3339Nano());
  return {};
}

// Names whose failed check has been logged: each is logged once.
bool FirstFailureFor(const std::string& name) {
  static std::mutex mu;
  static std::set<std::string> logged;
  std::lock_guard lock(mu);
  // insert reports true only the first time a name enters the set, so the set grows by one entry
  // per distinct name for the life of the process.
  return logged.insert(name).second;
}

// Checks the server's certificate against the system's roots, then the
// extra roots, then the built-in root; the first success accepts. A failure
// is the system roots' error.
util::Error CheckServerCert(SSL* ssl, const Config& config, const RootStore& extra_roots, const std::string& name) {
  STACK_OF(X509)* sent = SSL_get_peer_cert_chain(ssl);
  X509* leaf = sent && sk_X509_num(sent) > 0 ? sk_X509_value(sent, 0) : nullptr;
  if (!leaf) return util::Error::New("no certs presented");
  // The error from the system roots is always computed, because it is the error returned when
  // every root set fails.
  const util::Error err = VerifyChain(SystemRoots().get(), leaf, sent, name);
  const bool have_extra = extra_roots != nullptr;
  // Short-circuiting means the extra roots are tried only after the system roots fail, and the
  // built-in root only after both fail; any success clears the name's warning.
  if (!err || (have_extra && !VerifyChain(extra_roots.get(), leaf, sent, name)) ||
      !VerifyChain(BuiltinRoot().get(), leaf, sent, name)) {
    config.HealthTracker.SetTLSConnectionError(config.ServerName, {});
    return {};
  }
  if (FirstFailureFor(name)) {
    if (have_extra) {
      config.Logf("tlsdial: error: server cert for %q failed system roots, extra roots & Let's Encrypt root validation",
                  name);
    } else {
      config.Logf("tlsdial: error: server cert for %q failed both system roots & Let's Encrypt root validation", name);
    }
  }
  // Only the warning shown to the user is rewritten for a self-signed leaf; the caller still gets
  // the system roots' error.
  util::Error shown = err;
  if (std::string issuer = SelfSignedIssuer(leaf); !issuer.empty())
    shown = util::Errorf("the server's certificate is self-signed by %q", issuer);
  config.HealthTracker.SetTLSConnectionError(config.ServerName, shown, EquipmentMakerOf(leaf));
  return err;
}

}  // namespace

const util::Error& ErrCertificateNotVerified() {
  // A single static instance gives every wrapped verification error the same target, so
  // err.Is(ErrCertificateNotVerified()) matches.
  static const util::Error err = util::Error::New("certificate not verified");
  return err;
}

asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> Client(const util::Context& ctx,
                                                                 std::unique_ptr<util::Conn> conn,
                                                                 Config config) {
  RootStore extra_roots;
  // Bad extra-root PEM fails the dial before any handshake, with the parse error.
  if (!config.ExtraRootsPEM.empty()) {
    auto store = StoreFromPEM(config.ExtraRootsPEM);
    if (!store) co_return util::Errorf("tlsdial: extra roots: %v", store.error());
    extra_roots = std::move(*store);
  }
  auto tls_ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  // Nothing older than TLS 1.2 is offered; RequireTLS13 also raises the minimum to 1.3.
  tls_ctx->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                       ssl::context::no_tlsv1_1);
  if (config.RequireTLS13) SSL_CTX_set_min_proto_version(tls_ctx->native_handle(), TLS1_3_VERSION);
  // The library only runs the handshake; the certificate is checked after
  // it, against more than one set of roots.
  tls_ctx->set_verify_mode(ssl::verify_none);
  // The TLSConn shares ownership of the context, so the context outlives this coroutine.
  auto tls = std::make_unique<TLSConn>(std::move(conn), tls_ctx);
  SSL* ssl_handle = tls->stream().native_handle();
  if (!config.ServerName.empty()) SSL_set_tlsext_host_name(ssl_handle, config.ServerName.c_str());
  // SNI is sent only for a non-empty ServerName. VerifyName, when set, replaces ServerName only
  // for the root checks; the pinned check below still uses ServerName.
  const std::string& verify_name = config.VerifyName.empty() ? config.ServerName : config.VerifyName;

  util::CancelScope scope(ctx);
  auto [hec] = co_await tls->stream().async_handshake(ssl::stream_base::client, scope.token());
  if (hec) {
    tls->Close().IgnoreError();
    // When the context ended, its error is returned instead of the handshake error caused by the
    // cancellation.
    if (ctx.Done()) co_return ctx.Err();
    co_return util::Error::FromCode(hec, "tls handshake: " + hec.message());
  }
  util::Error err;
  if (config.InsecureSkipVerify) {
  } else if (!config.PinnedCertSHA256.empty()) {
    err = CheckPinned(ssl_handle, config.ServerName, config.PinnedCertSHA256);
  } else if (util::Error failed = CheckServerCert(ssl_handle, config, extra_roots, verify_name)) {
    // With a callback set, the failure is only reported, err stays empty, and the connection is
    // returned.
    if (config.OnVerifyFailure) {
      config.OnVerifyFailure(failed);
    } else {
      err = util::Error::Wrap(util::Sprintf("tls: failed to verify certificate for %q: %v", verify_name, failed),
                              ErrCertificateNotVerified());
    }
  }
  if (err) {
    tls->Close().IgnoreError();
    co_return err;
  }
  co_return std::unique_ptr<util::Conn>(std::move(tls));
}

}  // namespace tlsdial
