/*
 * Builds the two certificate values used in the relay's TLS setup. MetaCertPEM makes a fresh
 * Ed25519 key on each call and signs a certificate with it. The certificate's common name carries
 * the relay's node key in hex and its serial number carries the protocol version. Only the PEM
 * text is returned. PinnedCertName parses a PEM chain and returns a SHA-256 name for pinning when
 * the chain is a single certificate whose subject equals its issuer; otherwise it returns "". Each
 * OpenSSL object is held in Owned, so every early return frees it.
 */
#include "cmd/brimfolio-control/relay/metacert.h"

#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "cmd/brimfolio-control/relay/openssl_owned.h"
#include "util/format.h"
#include "zeze/frame.h"

namespace controlserver::relay {

util::Result<std::string> MetaCertPEM(const key::NodePublic& relay) {
  // A new key is made on each call; it serves only to sign this certificate and is discarded
  // afterwards.
  Owned<EVP_PKEY> pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  Owned<X509> cert(X509_new());
  if (!pkey || !cert) return util::Error::New("meta certificate: out of memory");
  const std::string cn = "zezekey" + relay.UntypedHexString();
  // X.509 versions count from zero, so 2 means version 3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), zeze::kProtocolVersion);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  X509_set_pubkey(cert.get(), pkey.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  // 71 characters: more than the 64 OpenSSL's string table allows a common
  // name, so the string type is given directly, which skips that check.
  if (X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(cn.data()), static_cast<int>(cn.size()), -1,
                                 0) != 1)
    return util::Error::New("meta certificate: setting the common name failed");
  // Setting the issuer to the subject name makes the certificate self-issued, and X509_sign below
  // signs it with its own key.
  X509_set_issuer_name(cert.get(), name);
  // Ed25519 signs the whole message, so OpenSSL takes no separate digest here and nullptr is
  // passed.
  if (X509_sign(cert.get(), pkey.get(), nullptr) <= 0) return util::Error::New("meta certificate: signing failed");
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) return util::Error::New("meta certificate: encoding failed");
  char* data = nullptr;
  // data points into the memory BIO, so the bytes are copied into the string before bio is freed
  // on return.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string PinnedCertName(const std::string& cert_chain_pem) {
  // If BIO_new_mem_buf fails, the loop never runs, chain stays empty and the result is "".
  Owned<BIO> bio(BIO_new_mem_buf(cert_chain_pem.data(), static_cast<int>(cert_chain_pem.size())));
  std::vector<Owned<X509>> chain;
  // Certificates are read until none is left, so a chain of two or more is counted and then
  // refused by the size check.
  while (bio) {
    X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!c) break;
    chain.emplace_back(c);
  }
  if (chain.size() != 1) return "";
  X509* cert = chain.front().get();
  // The check is by name only: the subject and issuer names must be equal.
  if (X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) != 0) return "";
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the encoding itself, which is why OPENSSL_free releases it
  // after hashing.
  const int len = i2d_X509(cert, &der);
  if (len <= 0) return "";
  unsigned char hash[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(len), hash);
  OPENSSL_free(der);
  // The 32 hash bytes become 64 lower-case hex characters after the prefix.
  return "sha256-raw:" + util::Sprintf("%x", std::string_view(reinterpret_cast<char*>(hash), sizeof hash));
}

}  // namespace controlserver::relay
