/*
 * Keeps the known login profiles, the current profile and its preferences in step with a state
 * store. New reads the start-up key and the profile list, then hands the chosen profile to
 * SwitchToProfile, which loads that profile's saved preferences. SetPrefs is the write path.
 * Before login it only updates the preferences, and stores them only for a saved profile. Once
 * logged in it picks or creates the profile through SetProfilePrefs, which rewrites the profile
 * list and the per-profile preferences key. Changes to current_ or prefs_ are reported through
 * NotifyStateChange to the optional hook.
 */
#include "ipn/ipnlocal/profiles.h"

#include <algorithm>

#include <openssl/rand.h>

#include "util/format.h"

namespace ipnlocal {
namespace {

// Store keys: the profile map as JSON, and the Key of the profile to start with.
constexpr std::string_view kProfilesKey = "_profiles";
constexpr std::string_view kCurrentProfileKey = "_current-profile";
constexpr std::string_view kServerModeStartKey = "server-mode-start-key";

std::string Text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

}  // namespace

const util::Error& ErrProfileNotFound() {
  static const util::Error err = util::Error::New("profile not found");
  return err;
}

util::Result<std::unique_ptr<ProfileManager>> ProfileManager::New(std::shared_ptr<ipn::StateStore> store,
                                                                  util::Logf logf, std::string goos) {
  std::unique_ptr<ProfileManager> pm(new ProfileManager(std::move(store), logf.WithPrefix("pm: ")));

  // Only an unattended Windows service starts from its own key.
  const ipn::StateKey startup_key(goos == "windows" ? kServerModeStartKey : kCurrentProfileKey);
  std::string startup;
  // A missing start-up key leaves startup empty, which matches no profile; any other read error
  // fails creation.
  if (auto v = pm->store_->ReadState(startup_key)) startup = Text(*v);
  else if (!v.error().Is(ipn::ErrStateNotExist()))
    return util::Errorf("calling ReadState on state store: %w", v.error());

  // A missing profile list leaves known_ empty; a present but unparsable one fails creation.
  if (auto v = pm->store_->ReadState(ipn::StateKey(kProfilesKey))) {
    auto known = util::jsoncodec::Unmarshal<ipn::ProfileMap>(Text(*v));
    if (!known) return util::Errorf("unmarshaling known profiles: %w", known.error());
    pm->known_ = std::move(*known);
  } else if (!v.error().Is(ipn::ErrStateNotExist())) {
    return util::Errorf("calling ReadState on state store: %w", v.error());
  }

  const ipn::LoginProfile* found = nullptr;
  for (const auto& [id, profile] : pm->known_) {
    // startup holds a profile's store Key, not its ID, so profiles are matched by Key; an empty
    // startup matches none.
    if (startup.empty() || profile.Key != startup) continue;
    // On a second match the loop stops after logging, and the first match stays chosen.
    if (found) {
      pm->logf_("[unexpected] multiple profiles with the same key");
      break;
    }
    found = &profile;
  }
  ipn::LoginProfile first;
  if (found) {
    first = *found;
  } else if (startup.starts_with("user-")) {
    first.LocalUserID = startup.substr(5);
  }
  // For an empty first profile while prefs are still defaults, this returns at once without
  // calling the hook.
  if (auto err = pm->SwitchToProfile(first)) return err;
  return pm;
}

ipn::LoginProfile ProfileManager::NewUnsavedProfile() const {
  ipn::LoginProfile p;
  p.LocalUserID = current_user_id_;
  return p;
}

util::Error ProfileManager::SwitchToProfile(const ipn::LoginProfile& profile) {
  // Same saved profile: nothing to reload.
  if (!profile.ID.empty() && profile.ID == current_.ID) return {};
  // An unsaved profile identical to the current one is a no-op only while the preferences are
  // still defaults; otherwise they are reset below.
  if (profile.ID.empty() && profile == current_ && prefs_ == ipn::NewPrefs()) return {};

  ipn::Prefs prefs = ipn::NewPrefs();
  if (!profile.ID.empty()) {
    // The ID must be in known_, and its preferences are read from the profile's Key.
    if (!known_.contains(profile.ID))
      return util::Errorf("[unexpected] %w: %s (%s)", ErrProfileNotFound(), profile.Name, profile.ID);
    auto loaded = LoadSavedPrefs(profile.Key);
    if (!loaded) return util::Errorf("failed to load profile prefs for %s (%s): %w", profile.Name, profile.ID, loaded.error());
    prefs = std::move(*loaded);
  }
  current_ = profile;
  prefs_ = std::move(prefs);
  current_user_id_ = profile.LocalUserID;
  // Failing to record the default profile is logged, not returned, so the switch itself still
  // succeeds.
  if (auto err = SetAsDefaultProfile(current_))
    logf_("failed to set %s (%s) as the default profile: %v", current_.Name, current_.ID, err);
  NotifyStateChange(false);
  return {};
}

util::Result<ipn::Prefs> ProfileManager::LoadSavedPrefs(const ipn::StateKey& key) {
  auto stored = store_->ReadState(key);
  if (!stored) {
    // A saved profile whose preferences key is missing or empty starts from defaults rather than
    // failing.
    if (stored.error().Is(ipn::ErrStateNotExist())) return ipn::NewPrefs();
    return stored.error();
  }
  if (stored->empty()) return ipn::NewPrefs();
  ipn::Prefs prefs = ipn::NewPrefs();
  // Config is emplaced before decoding, so it is present for the decoder to fill.
  prefs.Config.emplace();
  auto json = util::json::Parse(Text(*stored));
  if (!json) return util::Errorf("parsing saved prefs: %w", json.error());
  if (auto err = util::jsoncodec::DecodeInto(*json, prefs)) return util::Errorf("parsing saved prefs: %w", err);
  logf_("using backend prefs for %q: %v", key, prefs.String());
  // This program never updates itself, so a stored wish to is dropped.
  if (prefs.AutoUpdate.Apply.EqualBool(true)) prefs.AutoUpdate.Apply.Clear();
  return prefs;
}

util::Error ProfileManager::SetPrefs(const ipn::Prefs& prefs, const ipn::NetworkProfile& network) {
  // Without a logged-in config, no profile is created or chosen.
  const bool logged_in = prefs.Config && prefs.Config->LoggedIn();
  if (!logged_in) {
    // The hook hears same_node=true because only preferences changed.
    if (prefs != prefs_) {
      prefs_ = prefs;
      NotifyStateChange(true);
    }
    // An unsaved profile has no Key, so before login nothing reaches the store.
    if (current_.Key.empty()) return {};
    if (auto err = ipn::WriteState(*store_, current_.Key, ipn::TextBytes(prefs.ToStoredJSON()))) {
      logf_("WriteState(%q): %v", current_.Key, err);
      return err;
    }
    return {};
  }

  // The user's profiles for this control server: the oldest is kept, the
  // rest are duplicates left by earlier logins.
  const auto& user = prefs.Config->UserProfile;
  // A profile matches when it shares the local user and control URL and has the same user ID or
  // the same node ID.
  std::vector<const ipn::LoginProfile*> matches;
  for (const auto& [id, p] : known_) {
    if (p.LocalUserID != current_user_id_ || p.ControlURL != prefs.ControlURL) continue;
    if (p.UserProfile.ID == user.ID || p.NodeID == prefs.Config->NodeID) matches.push_back(&p);
  }
  // Ordering by Created, then Name and domain, makes the keeper deterministic; e.g. Created 300,
  // 100, 200 keeps the one made at 100.
  std::sort(matches.begin(), matches.end(), [](const ipn::LoginProfile* a, const ipn::LoginProfile* b) {
    return std::tie(a->Created, a->Name, a->NetworkProfile.DomainName) <
           std::tie(b->Created, b->Name, b->NetworkProfile.DomainName);
  });
  std::vector<util::Error> errs;
  if (!matches.empty()) {
    const ipn::LoginProfile keep = *matches.front();
    for (size_t i = 1; i < matches.size(); i++) {
      const ipn::LoginProfile dup = *matches[i];
      // Duplicates leave known_ and lose their preferences key; failed deletes are gathered, not
      // fatal, and the trimmed list is written by SetProfilePrefs.
      known_.erase(dup.ID);
      if (auto err = store_->WriteState(dup.Key, std::nullopt)) errs.push_back(err);
    }
    if (keep.ID != current_.ID) {
      current_ = keep;
      NotifyStateChange(false);
    }
  } else if (!current_.ID.empty()) {
    // The current profile belongs to another user or server: this login
    // starts a profile of its own.
    current_ = NewUnsavedProfile();
  }
  // Both writes run even if earlier steps failed, and all errors are joined.
  if (auto err = SetProfilePrefs(prefs, network)) errs.push_back(err);
  if (auto err = SetAsDefaultProfile(current_)) errs.push_back(err);
  return util::Error::Join(errs);
}

util::Error ProfileManager::SetProfilePrefs(const ipn::Prefs& prefs, const ipn::NetworkProfile& network) {
  ipn::LoginProfile profile = current_;
  const auto& identity = *prefs.Config;
  // An ID is assigned only once logged in; e.g. random bytes 0x1a, 0x2b give ID "1a2b" and Key
  // "profile-1a2b".
  if (profile.ID.empty() && identity.LoggedIn()) {
    profile.ID = NewProfileID();
    profile.Key = "profile-" + profile.ID;
    profile.Created = util::Time::Now();
  }
  profile.UserProfile = identity.UserProfile;
  if (profile.UserProfile.DisplayName.empty()) profile.UserProfile.DisplayName = profile.UserProfile.LoginName;
  profile.NodeID = identity.NodeID;
  // ProfileName, when set, overrides the login name as the profile's Name.
  profile.Name = prefs.ProfileName.empty() ? identity.UserProfile.LoginName : prefs.ProfileName;
  profile.ControlURL = prefs.ControlURL;
  profile.NetworkProfile = network;

  const bool profile_changed = profile != current_;
  if (profile_changed || prefs != prefs_) {
    current_ = profile;
    prefs_ = prefs;
    // same_node is true only when the profile fields are unchanged and just the preferences
    // differ.
    NotifyStateChange(!profile_changed);
  }
  // Unsaved profiles stop here, after the in-memory update.
  if (profile.ID.empty()) return {};
  // The list is written before the preferences, so a failed list write also skips the preferences
  // write.
  known_[profile.ID] = profile;
  if (auto err = WriteKnownProfiles()) return err;
  if (auto err = ipn::WriteState(*store_, profile.Key, ipn::TextBytes(prefs.ToStoredJSON()))) {
    logf_("WriteState(%q): %v", profile.Key, err);
    return err;
  }
  return {};
}

util::Error ProfileManager::WriteKnownProfiles() {
  return ipn::WriteState(*store_, ipn::StateKey(kProfilesKey), ipn::TextBytes(util::jsoncodec::Marshal(known_)));
}

util::Error ProfileManager::SetAsDefaultProfile(const ipn::LoginProfile& profile) {
  if (profile.Key.empty()) return {};
  // Each local user gets its own default-profile key; with no user the shared _current-profile key
  // is used.
  const ipn::StateKey key = current_user_id_.empty() ? ipn::StateKey(kCurrentProfileKey) : "_current/" + current_user_id_;
  return ipn::WriteState(*store_, key, ipn::TextBytes(profile.Key));
}

util::Error ProfileManager::DeleteProfile(const ipn::ProfileID& id) {
  auto it = known_.find(id);
  if (it == known_.end()) return ErrProfileNotFound();
  const ipn::StateKey key = it->second.Key;
  known_.erase(it);
  std::vector<util::Error> errs;
  // Store errors are collected while the in-memory removal, and any switch to a fresh profile,
  // still happen.
  if (auto err = store_->WriteState(key, std::nullopt)) errs.push_back(err);
  if (auto err = WriteKnownProfiles()) errs.push_back(err);
  if (current_.ID == id) {
    current_ = NewUnsavedProfile();
    prefs_ = ipn::NewPrefs();
    NotifyStateChange(false);
  }
  return util::Error::Join(errs);
}

util::Error ProfileManager::WriteState(const ipn::StateKey& id, ipn::StateValue value) {
  return ipn::WriteState(*store_, id, value);
}

ipn::ProfileID ProfileManager::NewProfileID() const {
  for (;;) {
    uint8_t b[2];
    // Two random bytes give a four-hex-digit ID; a failed RAND_bytes call or an ID already in
    // known_ just draws again.
    if (RAND_bytes(b, sizeof b) != 1) continue;
    ipn::ProfileID id = util::Sprintf("%02x%02x", b[0], b[1]);
    if (!known_.contains(id)) return id;
  }
}

// The hook is optional; with none set, changes go unreported.
void ProfileManager::NotifyStateChange(bool same_node) {
  if (hook_) hook_(current_, prefs_, same_node);
}

}  // namespace ipnlocal
