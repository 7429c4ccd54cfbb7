/*
 * Loads the relay's self-signed TLS certificate and key from a directory, or makes and stores a
 * new pair. LoadOrCreateSelfSignedCert reads both PEM files. When both exist, Unfit checks that
 * they parse, that the key matches, that every requested name is covered and that the certificate
 * outlives the renewal margin. On any problem or a missing file, Generate builds a P-256 key and a
 * self-signed certificate carrying the names as subject alternative names, and Store writes the
 * key before the certificate. PEMOf turns an OpenSSL writer call into a string for both encodings.
 */
#include "cmd/brimfolio-control/relay/selfcert.h"

#include <ctime>
#include <functional>
#include <memory>
#include <optional>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "util/atomicfile/atomicfile.h"
#include "cmd/brimfolio-control/relay/openssl_owned.h"
#include "util/format.h"
#include "util/netip/netip.h"

namespace controlserver::relay {

namespace {

constexpr char kCertFile[] = "relay-cert.pem";
constexpr char kKeyFile[] = "relay-cert.key";
// Ten years without leap days: 10 * 365 * 24 * 3600 = 315,360,000 seconds.
constexpr long kValidSeconds = 10L * 365 * 24 * 3600;
// Renewal margin of 2,592,000 seconds: a certificate whose notAfter falls before now plus this is
// replaced even though it is still valid.
constexpr long kRenewBeforeSeconds = 30L * 24 * 3600;

bool Covers(X509* cert, const std::string& name) {
  // A name that parses as an IP address is matched only against IP entries, anything else as a
  // host name; each OpenSSL check returns 1 only on a match.
  if (util::netip::Addr::Parse(name)) return X509_check_ip_asc(cert, name.c_str(), 0) == 1;
  return X509_check_host(cert, name.data(), name.size(), 0, nullptr) == 1;
}

// Why the stored certificate will not do, or empty when it will.
std::string Unfit(const std::string& cert_pem, const std::string& key_pem, const std::vector<std::string>& names) {
  Owned<BIO> cbio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  Owned<X509> cert(PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr));
  Owned<BIO> kbio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr));
  // Either parse yields null on malformed or empty PEM text, so an unreadable file of either kind
  // lands here.
  if (!cert || !key) return "it cannot be read";
  if (X509_check_private_key(cert.get(), key.get()) != 1) return "its key does not match it";
  for (const auto& name : names) {
    // The first uncovered name is the one reported; an empty names list passes this check.
    if (!Covers(cert.get(), name)) return util::Sprintf("it does not name %q", name);
  }
  time_t soon = time(nullptr) + kRenewBeforeSeconds;
  // X509_cmp_time is negative when notAfter is earlier than the margin, e.g. a certificate with 29
  // days left is renewed.
  if (X509_cmp_time(X509_get0_notAfter(cert.get()), &soon) < 0) return "it expires within 30 days";
  // Empty means fit; the caller tests only for emptiness.
  return "";
}

std::string PEMOf(const std::function<int(BIO*)>& write) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  // An empty string stands for failure, so callers must treat an empty PEM as an error, as
  // Generate does.
  if (!bio || write(bio.get()) != 1) return "";
  char* data = nullptr;
  // BIO_get_mem_data points data into the BIO's own buffer; the std::string copies it before the
  // BIO goes out of scope.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

util::Result<SelfSignedCert> Generate(const std::vector<std::string>& names) {
  Owned<EVP_PKEY> pkey(EVP_EC_gen("P-256"));
  Owned<X509> cert(X509_new());
  if (!pkey || !cert) return util::Error::New("relay certificate: out of memory");
  // Version value 2 means X.509 v3, which is needed for the subject-alternative-name extension
  // added below.
  X509_set_version(cert.get(), 2);
  uint8_t serial[16];
  // Sixteen random bytes give a 128-bit serial, so two generated certificates practically never
  // share one.
  if (RAND_bytes(serial, sizeof serial) != 1) return util::Error::New("relay certificate: no random serial");
  serial[0] &= 0x7f;  // a positive number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // notBefore is set one hour in the past so a peer whose clock runs slightly behind still accepts
  // a fresh certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidSeconds);
  X509_set_pubkey(cert.get(), pkey.get());
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("brimfolio-control relay"), -1, -1, 0);
  // Issuer equals subject, and the signature below uses the certificate's own key, which makes it
  // self-signed.
  X509_set_issuer_name(cert.get(), subject);
  std::string alt;
  for (const auto& name : names) {
    // Commas and line breaks are refused because the names are joined into one comma-separated
    // config string, where a comma would start a new entry.
    if (name.find_first_of(",\r\n") != std::string::npos) return util::Errorf("relay certificate: bad name %q", name);
    alt += (alt.empty() ? "" : ",") + std::string(util::netip::Addr::Parse(name) ? "IP:" : "DNS:") + name;
  }
  if (!alt.empty()) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
    Owned<X509_EXTENSION> san(X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, alt.c_str()));
    if (!san || X509_add_ext(cert.get(), san.get(), -1) != 1) {
      return util::Errorf("relay certificate: cannot name %q", alt);
    }
  }
  if (X509_sign(cert.get(), pkey.get(), EVP_sha256()) <= 0) return util::Error::New("relay certificate: signing failed");
  SelfSignedCert out;
  out.cert_pem = PEMOf([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
  out.key_pem = PEMOf([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, pkey.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (out.cert_pem.empty() || out.key_pem.empty()) return util::Error::New("relay certificate: encoding failed");
  return out;
}

util::Error Store(const std::string& path, const std::string& text, mode_t mode) {
  return util::atomicfile::WriteFile(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), mode);
}

}  // namespace

util::Result<SelfSignedCert> LoadOrCreateSelfSignedCert(const std::string& dir, const std::vector<std::string>& names,
                                                        const util::Logf& logf) {
  const std::string cert_path = dir + "/" + kCertFile, key_path = dir + "/" + kKeyFile;
  auto cert = util::atomicfile::ReadFileIfExists(cert_path);
  if (!cert) return cert.error();
  auto key = util::atomicfile::ReadFileIfExists(key_path);
  if (!key) return key.error();
  // The pair is checked only when both files exist; if either is missing a new pair is made and
  // both files are overwritten.
  if (*cert && *key) {
    const std::string why = Unfit(**cert, **key, names);
    if (why.empty()) return SelfSignedCert{**cert, **key};
    logf("making a new relay certificate: the one in %q will not do: %s", cert_path, why);
  }
  auto made = Generate(names);
  if (!made) return made.error();
  // A failure between the two writes leaves a key that does not match the
  // certificate, which the next start replaces.
  if (util::Error err = Store(key_path, made->key_pem, 0600)) return util::Errorf("writing the relay key: %v", err);
  // The certificate is readable by all (0644) while the key written before it stays owner-only
  // (0600).
  if (util::Error err = Store(cert_path, made->cert_pem, 0644)) {
    return util::Errorf("writing the relay certificate: %v", err);
  }
  // The fresh pair is returned from memory, not read back from disk.
  return made;
}

}  // namespace controlserver::relay
