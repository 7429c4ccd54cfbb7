// Registration requests and pre-authorisation keys for the registry's tests.
#pragma once

#include <string>
#include <string_view>

#include "cmd/brimfolio-control/registry.h"

namespace controlserver {

// An empty authkey leaves Auth unset, as for a request without a pre-authorisation key. Hostinfo
// always carries the hostname and a log ID.
inline lantcfg::RegisterRequest RegisterReq(key::NodePublic node, std::string authkey, std::string hostname = "host") {
  lantcfg::RegisterRequest req;
  req.NodeKey = node;
  if (!authkey.empty()) {
    lantcfg::RegisterResponseAuth auth;
    auth.AuthKey = std::move(authkey);
    req.Auth = auth;
  }
  lantcfg::Hostinfo hi;
  hi.Hostname = std::move(hostname);
  hi.BackendLogID = "log";
  req.Hostinfo = hi;
  return req;
}

// Only the digest of `secret` is kept; a default `expires` is passed through as is.
inline AuthKey MakeKey(std::string_view secret, bool reusable, util::Time expires = {}, bool ephemeral = false) {
  AuthKey k;
  k.digest = DigestAuthKey(secret);
  k.reusable = reusable;
  k.expires = expires;
  k.ephemeral = ephemeral;
  return k;
}

}  // namespace controlserver
