/*
 * Prepares the TLS handshake with a relay node and reads the relay's meta certificate once a
 * handshake is done. TLSClient copies the node's host name, test-only verification skip and
 * certificate name into the caller's tlsdial::Config, then hands the connection to
 * tlsdial::Client. FindMetaCert later takes a connection made that way and searches the server's
 * certificate chain.
 */
#include "zeze/zezehttp/tls.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "net/tlsdial/tls_conn.h"
#include "net/tlsdial/tlsdial.h"

namespace zezehttp {

boost::asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> TLSClient(const util::Context& ctx,
                                                                           std::unique_ptr<util::Conn> conn,
                                                                           const lantcfg::ZEZENode& node,
                                                                           tlsdial::Config config) {
  config.ServerName = node.HostName;
  config.InsecureSkipVerify = node.InsecureForTests;
  // A certificate name may pin the certificate itself, or name the
  // certificate to expect when it differs from the host name.
  constexpr std::string_view kPinPrefix = "sha256-raw:";
  // rfind at position 0 is a prefix test, so "sha256-raw:abc" pins "abc". An empty name, or one
  // equal to the host name, leaves verification against ServerName.
  if (node.CertName.rfind(kPinPrefix, 0) == 0) {
    config.PinnedCertSHA256 = node.CertName.substr(kPinPrefix.size());
  } else if (!node.CertName.empty() && node.CertName != node.HostName) {
    config.VerifyName = node.CertName;
  }
  co_return co_await tlsdial::Client(ctx, std::move(conn), std::move(config));
}

}  // namespace zezehttp

namespace zezehttp {

std::optional<MetaCert> FindMetaCert(util::Conn& conn) {
  // A connection that is not a tlsdial::TLSConn, such as a plain-HTTP one, has no certificate to
  // read.
  auto* tls = dynamic_cast<tlsdial::TLSConn*>(&conn);
  if (!tls) return std::nullopt;
  SSL* ssl = tls->stream().native_handle();
  if (SSL_version(ssl) != TLS1_3_VERSION) return std::nullopt;
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  constexpr std::string_view kPrefix = "zezekey";
  for (int i = 0; chain && i < sk_X509_num(chain); i++) {
    X509* c = sk_X509_value(chain, i);
    char cn[256] = {};
    // Certificates without a common name are skipped; the name is read into a 256-byte buffer.
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(c), NID_commonName, cn, sizeof cn) <= 0) continue;
    std::string_view name(cn);
    if (!name.starts_with(kPrefix)) continue;
    auto k = key::ParseNodePublicUntyped(name.substr(kPrefix.size()));
    // A key that fails to parse, or that IsZero reports as zero, is skipped rather than ending the
    // search.
    if (!k || k->IsZero()) continue;
    const ASN1_INTEGER* serial = X509_get0_serialNumber(c);
    int64_t v = -1;
    // The serial is the version: it must fit an int64 and lie between 0 and 255, so serial 2 gives
    // version 2. The first certificate that passes every check is returned.
    if (!serial || ASN1_INTEGER_get_int64(&v, serial) != 1 || v < 0 || v > 255) continue;
    return MetaCert{*k, static_cast<int>(v)};
  }
  return std::nullopt;
}

}  // namespace zezehttp
