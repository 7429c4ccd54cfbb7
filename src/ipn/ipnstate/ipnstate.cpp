/*
 * Builds a status snapshot from several contributors with StatusBuilder. Records added under the
 * same peer key are merged field by field. Take hands the snapshot out, and later calls are logged
 * and ignored. Status also converts to and from indented JSON.
 */
#include "ipn/ipnstate/ipnstate.h"

#include <boost/mp11/algorithm.hpp>

namespace ipnstate {

// The pointers point into `status`, so they are valid only while it lives and its Peer map is not
// changed; the result is empty when Peer is absent.
std::vector<const PeerStatus*> Peers(const Status& status) {
  std::vector<const PeerStatus*> out;
  if (!status.Peer) return out;
  out.reserve(status.Peer->size());
  for (const auto& [key, peer] : *status.Peer) out.push_back(&peer);
  return out;
}

namespace {

// Whether a contributed value says nothing, and so must not override.
template <class T>
bool Unset(const T& v) {
  // A zero time, an empty optional, an empty container and a zero number all count as unset; a
  // value of any other type counts as set and always overrides.
  if constexpr (std::is_same_v<T, util::Time>) return v.IsZero();
  else if constexpr (requires { v.has_value(); }) return !v.has_value();
  else if constexpr (requires { v.empty(); }) return v.empty();
  else if constexpr (std::is_arithmetic_v<T>) return v == T{};
  else return false;
}

// Booleans are OR-ed, so a true from any contributor stays true. Other members are overwritten
// only by set values. For example, the engine's RxBytes of 500 survives a later map record whose
// RxBytes is 0.
void Merge(PeerStatus& into, const PeerStatus& from) {
  boost::mp11::mp_for_each<boost::describe::describe_members<PeerStatus, boost::describe::mod_public>>([&](auto m) {
    auto& dst = into.*m.pointer;
    const auto& src = from.*m.pointer;
    if constexpr (std::is_same_v<std::decay_t<decltype(src)>, bool>) {
      if (src) dst = true;
    } else if (!Unset(src)) {
      dst = src;
    }
  });
}

}  // namespace

bool StatusBuilder::Locked(const char* what) {
  if (locked_) logf_("[unexpected] ipnstate: %s after Locked", what);
  return locked_;
}

void StatusBuilder::AddPeer(const key::NodePublic& peer, const PeerStatus& status) {
  if (Locked("AddPeer")) return;
  if (!status_.Peer) status_.Peer.emplace();
  const std::string text = peer.String();
  // The first record for a key is stored whole and gets PublicKey from the key's text; records
  // added later for the same key are merged into it.
  auto [it, added] = status_.Peer->try_emplace(text, status);
  if (added) {
    it->second.PublicKey = text;
    return;
  }
  Merge(it->second, status);
}

void StatusBuilder::AddUser(int64_t id, const lantcfg::UserProfile& profile) {
  if (Locked("AddUser")) return;
  status_.User[id] = profile;
}

void StatusBuilder::AddLanternixIP(const Addr& ip) {
  if (Locked("AddIP")) return;
  status_.LanternixIPs.push_back(ip);
}

void StatusBuilder::MutateStatus(const std::function<void(Status&)>& fn) {
  if (Locked("MutateStatus")) return;
  fn(status_);
}

void StatusBuilder::MutateSelfStatus(const std::function<void(PeerStatus&)>& fn) {
  if (Locked("MutateSelfStatus")) return;
  fn(status_.Self);
}

Status StatusBuilder::Take() {
  // status_ is moved out, so locked_ makes every later call return early instead of writing into
  // the emptied status.
  locked_ = true;
  return std::move(status_);
}

std::string MarshalStatus(const Status& status) {
  return util::json::Indent(util::jsoncodec::Marshal(status), "\t");
}

util::Result<Status> ParseStatus(std::string_view json) { return util::jsoncodec::Unmarshal<Status>(json); }

}  // namespace ipnstate
