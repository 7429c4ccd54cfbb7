#include "net/tlsdial/testcert.h"

#include <functional>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "util/format.h"

namespace tlsdial {

namespace {

// Runs `write` into a memory BIO and copies the bytes out before the BIO is freed.
std::string ToPEM(const std::function<void(BIO*)>& write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

void AddName(X509_NAME* name, const char* field, const std::string& value) {
  // An empty value adds no entry, so a CA made with an empty organisation has no O field.
  if (value.empty()) return;
  X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                             0);
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // Sets the issuer and subject so that a "hash" key identifier is computed from the key of the
  // certificate being built.
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Fills in the fields every test certificate has; the caller adds its names
// and extensions, then SignAndExport.
X509* NewCert(EVP_PKEY* pkey, long not_before, long not_after, long serial) {
  X509* cert = X509_new();
  // Version field 2 means X.509 v3, the version that carries extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Offsets are seconds from now, so -60 starts the validity a minute in the past.
  X509_gmtime_adj(X509_getm_notBefore(cert), not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert), not_after);
  X509_set_pubkey(cert, pkey);
  return cert;
}

TestCert SignAndExport(X509* cert, EVP_PKEY* key, EVP_PKEY* signer) {
  X509_sign(cert, signer, EVP_sha256());
  TestCert t;
  t.cert_pem = ToPEM([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  t.key_pem = ToPEM([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  // Hashes the DER encoding into 32 bytes of SHA-256, which Sprintf's %x writes into sha256_hex.
  unsigned char hash[32];
  SHA256(der, static_cast<size_t>(len), hash);
  OPENSSL_free(der);
  t.sha256_hex = util::Sprintf("%x", std::string_view(reinterpret_cast<char*>(hash), sizeof hash));
  // The certificate is freed here; the keys stay with the caller, who frees them.
  X509_free(cert);
  return t;
}

std::string AltName(const std::string& name) {
  const bool ip = name.find_first_not_of("0123456789.:abcdefABCDEF") == std::string::npos &&
                  name.find_first_of(".:") != std::string::npos;
  return (ip ? "IP:" : "DNS:") + name;
}

}  // namespace

// Self-signed, with no CA extension. Passing not_before and not_after lets a test make an expired
// or a not-yet-valid certificate.
TestCert MakeTestCert(long not_before, long not_after) {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  X509* cert = NewCert(pkey, not_before, not_after, 7);
  AddName(X509_get_subject_name(cert), "CN", "relay");
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  AddExtension(cert, cert, NID_subject_alt_name, "IP:127.0.0.1");
  TestCert t = SignAndExport(cert, pkey, pkey);
  EVP_PKEY_free(pkey);
  return t;
}

TestCA MakeTestCA(const std::string& common_name, const std::string& organisation) {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  // Valid from a minute ago until 86400 s, one day, from now.
  X509* cert = NewCert(pkey, -60, 86400, 1);
  X509_NAME* name = X509_get_subject_name(cert);
  AddName(name, "O", organisation);
  AddName(name, "CN", common_name);
  X509_set_issuer_name(cert, name);
  AddExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(cert, cert, NID_subject_key_identifier, "hash");
  TestCA ca;
  ca.root = SignAndExport(cert, pkey, pkey);
  EVP_PKEY_free(pkey);
  return ca;
}

TestCert TestCA::Issue(const std::string& name) const {
  BIO* bio = BIO_new_mem_buf(root.cert_pem.data(), static_cast<int>(root.cert_pem.size()));
  X509* ca_cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  bio = BIO_new_mem_buf(root.key_pem.data(), static_cast<int>(root.key_pem.size()));
  EVP_PKEY* ca_key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);

  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  // Makes a fresh key on each call, with serial 2 and validity until 3600 s, one hour, from now.
  X509* cert = NewCert(pkey, -60, 3600, 2);
  AddName(X509_get_subject_name(cert), "CN", name);
  X509_set_issuer_name(cert, X509_get_subject_name(ca_cert));
  AddExtension(cert, ca_cert, NID_subject_alt_name, AltName(name).c_str());
  // serverAuth fits the server purpose that VerifyChain checks.
  AddExtension(cert, ca_cert, NID_ext_key_usage, "serverAuth");
  TestCert t = SignAndExport(cert, pkey, ca_key);
  EVP_PKEY_free(pkey);
  EVP_PKEY_free(ca_key);
  X509_free(ca_cert);
  return t;
}

}  // namespace tlsdial
