// The profile manager: the known login profiles, the current profile and its
// preferences, and how they are kept in the state store. It has no lock of
// its own; the backend calls it only while its state is consistent.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ipn/prefs.h"
#include "ipn/profile.h"
#include "ipn/store.h"
#include "util/logger.h"

namespace ipnlocal {

// "profile not found"
const util::Error& ErrProfileNotFound();

class ProfileManager {
 public:
  // Called with the new current profile, its preferences and whether only
  // the preferences changed (the same node).
  using StateChangeHook = std::function<void(const ipn::LoginProfile&, const ipn::Prefs&, bool same_node)>;

  // Reads the start-up profile and the profile list and switches to the
  // start-up profile (a new unsaved one when none is stored). `goos` picks
  // the start-up key; empty is neutral.
  static util::Result<std::unique_ptr<ProfileManager>> New(std::shared_ptr<ipn::StateStore> store, util::Logf logf,
                                                           std::string goos = {});

  void SetStateChangeHook(StateChangeHook hook) { hook_ = std::move(hook); }

  const ipn::LoginProfile& CurrentProfile() const { return current_; }
  const ipn::Prefs& CurrentPrefs() const { return prefs_; }
  const ipn::ProfileMap& Profiles() const { return known_; }

  // Makes `profile` current and loads its preferences.
  util::Error SwitchToProfile(const ipn::LoginProfile& profile);
  // Makes `prefs` current and stores them; once the node is logged in, the
  // profile is created (or the user's matching one reused) and saved too.
  // A failed write is returned; the in-memory preferences stay current.
  util::Error SetPrefs(const ipn::Prefs& prefs, const ipn::NetworkProfile& network);
  // Forgets a profile and its preferences; deleting the current profile
  // switches to a new unsaved one.
  util::Error DeleteProfile(const ipn::ProfileID& id);
  util::Error WriteState(const ipn::StateKey& id, ipn::StateValue value);

 private:
  ProfileManager(std::shared_ptr<ipn::StateStore> store, util::Logf logf)
      : store_(std::move(store)), logf_(std::move(logf)) {}

  util::Result<ipn::Prefs> LoadSavedPrefs(const ipn::StateKey& key);
  util::Error SetProfilePrefs(const ipn::Prefs& prefs, const ipn::NetworkProfile& network);
  util::Error WriteKnownProfiles();
  util::Error SetAsDefaultProfile(const ipn::LoginProfile& profile);
  ipn::ProfileID NewProfileID() const;
  ipn::LoginProfile NewUnsavedProfile() const;
  void NotifyStateChange(bool same_node);

  std::shared_ptr<ipn::StateStore> store_;
  util::Logf logf_;
  ipn::ProfileMap known_;
  ipn::LoginProfile current_;
  ipn::Prefs prefs_ = ipn::NewPrefs();
  std::string current_user_id_;
  StateChangeHook hook_;
};

}  // namespace ipnlocal
