#include "net/tlsdial/tlsdial.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "net/memnet/memnet.h"
#include "net/tlsdial/server.h"
#include "util/format.h"

namespace tlsdial {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct TestCert {
  std::string cert_pem, key_pem, sha256_hex;
};

// A self-signed certificate for the IP address 127.0.0.1, valid from
// `not_before` to `not_after` seconds from now.
TestCert MakeCert(long not_before, long not_after) {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert), not_after);
  X509_set_pubkey(cert, pkey);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("relay"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  X509_sign(cert, pkey, EVP_sha256());
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  };
  TestCert t;
  t.cert_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  t.key_pem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, pkey, nullptr, nullptr, 0, nullptr, nullptr); });
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  unsigned char hash[32];
  SHA256(der, static_cast<size_t>(len), hash);
  OPENSSL_free(der);
  t.sha256_hex = util::Sprintf("%x", std::string_view(reinterpret_cast<char*>(hash), sizeof hash));
  X509_free(cert);
  EVP_PKEY_free(pkey);
  return t;
}

// Runs a TLS handshake between a server with `cert` and a client with
// `config` over an in-memory pipe; the client's error, nil on success.
util::Error Handshake(const TestCert& cert, Config config) {
  asio::io_context io;
  auto ctx = util::Context::Background(io.get_executor()).WithTimeout(5s);
  auto [a, b] = memnet::Pipe(io.get_executor());
  auto server = ServerConfig::FromPEM(cert.cert_pem, cert.key_pem);
  EXPECT_TRUE(server);
  util::Error result = util::Error::New("not run");
  asio::co_spawn(io, [&, b = std::move(b)]() mutable -> asio::awaitable<void> {
    auto s = co_await Accept(ctx, std::move(b), *server);
    if (s) {
      char buf[1];
      co_await (*s)->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    }
  }, asio::detached);
  asio::co_spawn(io, [&, a = std::move(a)]() mutable -> asio::awaitable<void> {
    auto c = co_await Client(ctx, std::move(a), config);
    result = c ? util::Error() : c.error();
    if (c) (*c)->Close();
    io.stop();  // the server side is left waiting; the loop goes with the test
  }, asio::detached);
  io.run_for(5s);
  return result;
}

TEST(PinnedCert, AcceptsExactlyThePinnedValidCertForTheName) {
  const TestCert good = MakeCert(-60, 3600);
  Config config;
  config.server_name = "127.0.0.1";
  config.pinned_cert_sha256 = good.sha256_hex;
  EXPECT_FALSE(Handshake(good, config));

  struct Case {
    std::string name;
    TestCert cert;
    std::string server_name, pin, want_prefix;
  } cases[] = {
      {"other hash", good, "127.0.0.1", std::string(64, '0'), "cert hash does not match expected cert hash"},
      {"other name", good, "relay.example", good.sha256_hex, "cert does not match server name \"relay.example\": "},
  };
  const TestCert expired = MakeCert(-7200, -3600);
  const TestCert future = MakeCert(3600, 7200);
  for (auto& c : cases) {
    Config cfg;
    cfg.server_name = c.server_name;
    cfg.pinned_cert_sha256 = c.pin;
    EXPECT_EQ(Handshake(c.cert, cfg).Message().rfind(c.want_prefix, 0), 0u) << c.name;
  }
  Config cfg;
  cfg.server_name = "127.0.0.1";
  cfg.pinned_cert_sha256 = expired.sha256_hex;
  EXPECT_EQ(Handshake(expired, cfg).Message().rfind("cert expired ", 0), 0u);
  cfg.pinned_cert_sha256 = future.sha256_hex;
  EXPECT_NE(Handshake(future, cfg).Message().find("; is your clock correct?"), std::string::npos);
}

TEST(VerifyName, AnUntrustedCertFailsTheNormalCheck) {
  const TestCert self_signed = MakeCert(-60, 3600);
  Config cfg;
  cfg.server_name = "127.0.0.1";
  EXPECT_TRUE(Handshake(self_signed, cfg));
}

}  // namespace
}  // namespace tlsdial
