// Certificates made on the spot, for tests of TLS endpoints.
#pragma once

#include <string>

namespace tlsdial {

struct TestCert {
  std::string cert_pem, key_pem;
  std::string sha256_hex;  // of the certificate's raw bytes, lower-case
};

// A self-signed P-256 certificate for the IP address 127.0.0.1 (common name
// "relay"), valid from `not_before` to `not_after` seconds from now.
TestCert MakeTestCert(long not_before = -60, long not_after = 3600);

// A certificate authority of a test's own, which no system trusts.
struct TestCA {
  TestCert root;
  // A certificate for `name` (a DNS name or an IP address), valid for an
  // hour, signed by this authority.
  TestCert Issue(const std::string& name) const;
};
TestCA MakeTestCA(const std::string& common_name, const std::string& organisation = "");

}  // namespace tlsdial
