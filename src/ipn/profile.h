// Login profiles: one per user and control server, kept in the "_profiles"
// state key as an object from profile ID to this record.
#pragma once

#include <map>
#include <string>

#include <boost/describe.hpp>

#include "ipn/store.h"
#include "lantcfg/register.h"
#include "lantcfg/types.h"
#include "util/jsoncodec/jsoncodec.h"
#include "util/time.h"

namespace ipn {

// Four lower-case hexadecimal digits; empty for a profile not yet saved.
using ProfileID = std::string;

// The mesh a profile belongs to, as the network map describes it.
struct NetworkProfile {
  std::string MeshDNSName;  // the mesh's DNS suffix
  std::string DomainName;
  std::string DisplayName;
  friend bool operator==(const NetworkProfile&, const NetworkProfile&) = default;
};
BOOST_DESCRIBE_STRUCT(NetworkProfile, (), (MeshDNSName, DomainName, DisplayName))

struct LoginProfile {
  ProfileID ID;
  std::string Name;
  ipn::NetworkProfile NetworkProfile;
  StateKey Key;  // where the profile's preferences are stored: "profile-" + ID
  lantcfg::UserProfile UserProfile;
  lantcfg::StableNodeID NodeID;
  std::string LocalUserID;
  std::string ControlURL;
  util::Time Created;

  friend bool operator==(const LoginProfile&, const LoginProfile&) = default;
};
BOOST_DESCRIBE_STRUCT(LoginProfile, (),
                      (ID, Name, NetworkProfile, Key, UserProfile, NodeID, LocalUserID, ControlURL, Created))
constexpr auto JsonOptions(const LoginProfile*) {
  using namespace util::jsoncodec;
  return Options(Omit::Never, OmitZero("Created"));
}

using ProfileMap = std::map<ProfileID, LoginProfile>;

}  // namespace ipn
