/*
 * Builds X509 root stores from PEM text or from the host's default locations. The built-in root
 * sits in one mutex-guarded slot that a test scope can replace. VerifyChain checks a server's
 * chain against a store for a host name or an address. The other helpers read certificate names to
 * tell which interception equipment, or which self-signed issuer, presented a certificate. Stores
 * leave as shared_ptr copies, so a store a caller holds stays alive after the slot is replaced.
 */
#include "net/tlsdial/roots.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "net/tlsdial/roots_testing.h"
#include "util/format.h"

namespace tlsdial {

namespace {

// The store is freed with X509_STORE_free when the last shared_ptr copy goes.
RootStore Adopt(X509_STORE* store) { return RootStore(store, X509_STORE_free); }

std::mutex builtin_mu;
// Filled on first use by parsing kBuiltinRootPEM; after that, builtin_mu guards each read and each
// replacement of it.
RootStore& BuiltinSlot() {
  static RootStore slot = *StoreFromPEM(kBuiltinRootPEM);
  return slot;
}

bool IsAddress(const std::string& name) {
  return name.find_first_not_of("0123456789.:abcdefABCDEF") == std::string::npos &&
         name.find_first_of(".:") != std::string::npos;
}

// Returns the text of the name's `nid` entry, or "" when the lookup finds no such entry.
std::string NameEntry(X509_NAME* name, int nid) {
  char buf[256] = {};
  if (X509_NAME_get_text_by_NID(name, nid, buf, sizeof buf) <= 0) return {};
  return buf;
}

}  // namespace

util::Result<RootStore> StoreFromPEM(std::string_view pem) {
  RootStore store = Adopt(X509_STORE_new());
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int added = 0;
  // Reads certificates until a read fails. The store keeps its own reference to each one, so the
  // local reference is freed straight away.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store.get(), cert);
    X509_free(cert);
    added++;
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the input reads as an error
  if (added == 0) return util::Error::New("no certificates found in PEM");
  return store;
}

RootStore SystemRoots() {
  // Built once, on the first call; later calls share that same store.
  static const RootStore roots = [] {
    RootStore s = Adopt(X509_STORE_new());
    X509_STORE_set_default_paths(s.get());
    ERR_clear_error();
    return s;
  }();
  return roots;
}

RootStore BuiltinRoot() {
  std::lock_guard lock(builtin_mu);
  // Returns a copy under the lock, so a test scope that replaces the slot cannot free a store a
  // caller still holds.
  return BuiltinSlot();
}

ScopedBuiltinRootForTest::ScopedBuiltinRootForTest(const std::string& pem) {
  // Parses before taking the lock. A PEM with no certificates installs an empty store, under which
  // no chain verifies against the built-in root.
  auto store = StoreFromPEM(pem);
  std::lock_guard lock(builtin_mu);
  BuiltinSlot() = store ? *store : Adopt(X509_STORE_new());
}

ScopedBuiltinRootForTest::~ScopedBuiltinRootForTest() {
  std::lock_guard lock(builtin_mu);
  // Restores the slot by parsing kBuiltinRootPEM afresh rather than by keeping the store it
  // replaced.
  BuiltinSlot() = *StoreFromPEM(kBuiltinRootPEM);
}

util::Error VerifyChain(X509_STORE* roots, X509* leaf, STACK_OF(X509)* sent, const std::string& name) {
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  if (!ctx || X509_STORE_CTX_init(ctx, roots, leaf, sent) != 1) {
    X509_STORE_CTX_free(ctx);
    return util::Error::New("x509: cannot set up the verification");
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  // An empty name skips the host and address check, so the chain alone decides.
  if (!name.empty()) {
    if (IsAddress(name)) X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    else X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  }
  util::Error err;
  // On failure, the message comes from the context's verification error code.
  if (X509_verify_cert(ctx) != 1)
    err = util::Errorf("x509: %s", X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx)));
  X509_STORE_CTX_free(ctx);
  ERR_clear_error();
  return err;
}

std::string EquipmentMaker(std::string_view organisation) {
  // Makers of firewalls and filtering gateways that intercept TLS and
  // present certificates of their own, as their default certificates name
  // them in the organisation field.
  struct Maker {
    std::string_view needle, shown;
  };
  static constexpr std::array<Maker, 8> kMakers{{
      {"fortinet", "Fortinet"},
      {"palo alto networks", "Palo Alto Networks"},
      {"sophos", "Sophos"},
      {"sonicwall", "SonicWall"},
      {"watchguard", "WatchGuard"},
      {"check point", "Check Point"},
      {"zscaler", "Zscaler"},
      {"cisco", "Cisco"},
  }};
  // Lowercases the organisation, then searches the table in order for each needle as a substring;
  // the first hit wins, whatever the case in the certificate.
  std::string lower(organisation);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& m : kMakers) {
    if (lower.find(m.needle) != std::string::npos) return std::string(m.shown);
  }
  return {};
}

std::string EquipmentMakerOf(X509* cert) {
  // Checks the issuer first, so a maker named there wins over one in the subject.
  for (X509_NAME* name : {X509_get_issuer_name(cert), X509_get_subject_name(cert)}) {
    if (std::string maker = EquipmentMaker(NameEntry(name, NID_organizationName)); !maker.empty()) return maker;
  }
  return {};
}

std::string SelfSignedIssuer(X509* cert) {
  // Counts the certificate as self-signed only when X509_check_issued finds it could have issued
  // itself. The organisation is preferred, and the common name is the fallback.
  if (X509_check_issued(cert, cert) != X509_V_OK) return {};
  X509_NAME* issuer = X509_get_issuer_name(cert);
  if (std::string org = NameEntry(issuer, NID_organizationName); !org.empty()) return org;
  return NameEntry(issuer, NID_commonName);
}

}  // namespace tlsdial
