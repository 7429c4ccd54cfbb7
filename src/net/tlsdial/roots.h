// The roots a server's certificate is checked against, and what a failed
// check can tell about who presented it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/x509.h>

#include "util/errors.h"

namespace tlsdial {

extern const char kBuiltinRootPEM[];

// A set of trusted roots; immutable once built, so shared between checks.
using RootStore = std::shared_ptr<X509_STORE>;

util::Result<RootStore> StoreFromPEM(std::string_view pem);
// The host's trusted roots, loaded once.
RootStore SystemRoots();
// The root built into the program.
RootStore BuiltinRoot();

// Checks `leaf`, with the other certificates the server sent, for `name`
// (a host name or an address; empty: any) against `roots`: nil, or an
// "x509: ..." error.
util::Error VerifyChain(X509_STORE* roots, X509* leaf, STACK_OF(X509)* sent, const std::string& name);

// The maker of network equipment named by an organisation, as it is shown
// to the user; "" when not recognised.
std::string EquipmentMaker(std::string_view organisation);
// The same for the issuer or subject organisation of a certificate.
std::string EquipmentMakerOf(X509* cert);
// A self-signed certificate's issuer as the user knows it (organisation,
// else common name); "" when `cert` is not self-signed.
std::string SelfSignedIssuer(X509* cert);

}  // namespace tlsdial
