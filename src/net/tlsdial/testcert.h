// Self-signed certificates made on the spot, for tests of TLS endpoints.
#pragma once

#include <string>

namespace tlsdial {

struct TestCert {
  std::string cert_pem, key_pem;
  std::string sha256_hex;  // of the certificate's raw bytes, lower-case
};

// A P-256 certificate for the IP address 127.0.0.1 (common name "relay"),
// valid from `not_before` to `not_after` seconds from now.
TestCert MakeTestCert(long not_before = -60, long not_after = 3600);

}  // namespace tlsdial
