// The relay's own TLS certificate for a server started without one:
// self-signed, made once and kept in the state directory, and pinned by
// hash in the relay map so that nodes need no certificate authority.
#pragma once

#include <string>
#include <vector>

#include "util/errors.h"
#include "util/logger.h"

namespace controlserver::relay {

struct SelfSignedCert {
  std::string cert_pem, key_pem;
};

// Reads the certificate kept in `dir` ("relay-cert.pem", its key in
// "relay-cert.key", mode 0600). A new one is made and stored when there is
// none, when it does not cover every one of `names` (host names or IP
// address literals, as nodes will check them), or when it expires within 30
// days; `logf` says why.
util::Result<SelfSignedCert> LoadOrCreateSelfSignedCert(const std::string& dir, const std::vector<std::string>& names,
                                                        const util::Logf& logf);

}  // namespace controlserver::relay
