// The certificates the relay shows in its TLS handshake: a meta certificate
// that carries the relay's node key and protocol version, so that a TLS 1.3
// client can skip the greeting round trip, and the relay map's pin of a
// self-signed server certificate.
#pragma once

#include <string>

#include "types/key/node.h"
#include "util/errors.h"

namespace controlserver::relay {

// A self-signed certificate with the common name "zezekey" + the relay's
// node key in hex and the relay protocol version as serial number (PEM).
// Clients never verify it; they read it from a handshake the server's real
// certificate authenticated.
util::Result<std::string> MetaCertPEM(const key::NodePublic& relay);

// The relay map's certificate name for a server certificate chain: when the
// chain is one self-signed certificate, "sha256-raw:" and the lower-case hex
// SHA-256 of its DER bytes, so that nodes pin exactly it; otherwise empty
// (the chain is verified against the usual roots).
std::string PinnedCertName(const std::string& cert_chain_pem);

}  // namespace controlserver::relay
