/*
 * Implements the watch-option check and the two Notify helpers. NotifyWatchOptRefusal reports only
 * the first refused bit it finds, checking NotifyRateLimit before NotifyInitialNetMap. String
 * builds a space-separated summary such as "Notify{LoginFinished PeersChanged(2)}".
 */
#include "ipn/notify.h"

#include "util/format.h"

namespace ipn {

std::string_view NotifyWatchOptRefusal(NotifyWatchOpt mask) {
  if (mask & NotifyRateLimit) return "the NotifyRateLimit IPN bus subscription bit is no longer supported";
  if (mask & NotifyInitialNetMap)
    return "the NotifyInitialNetMap IPN bus subscription bit is no longer supported; seed from NotifyInitialStatus "
           "instead";
  return {};
}

// Version and SessionID are not counted, so a notification carrying only those has no content.
bool Notify::HasContent() const {
  return ErrMessage || LoginFinished || State || Prefs || SelfChange || InitialStatus || !PeerChangedPatch.empty() ||
         !PeersChanged.empty() || !PeersRemoved.empty() || Engine || BrowseToURL;
}

std::string Notify::String() const {
  std::string s = "Notify{";
  auto add = [&](std::string part) {
    // No space follows the opening brace; every later part is preceded by one.
    if (s.back() != '{') s += ' ';
    s += part;
  };
  if (!SessionID.empty()) add("SessionID=" + SessionID);
  if (ErrMessage) add(util::Sprintf("err=%q", *ErrMessage));
  if (LoginFinished) add("LoginFinished");
  if (State) add("state=" + ToString(*State));
  if (Prefs) add("Prefs");
  if (SelfChange) add("SelfChange");
  if (InitialStatus) add("InitialStatus");
  // Change lists are summarised by their count alone, never their contents.
  if (!PeerChangedPatch.empty()) add(util::Sprintf("PeerChangedPatch(%d)", PeerChangedPatch.size()));
  if (!PeersChanged.empty()) add(util::Sprintf("PeersChanged(%d)", PeersChanged.size()));
  if (!PeersRemoved.empty()) add(util::Sprintf("PeersRemoved(%d)", PeersRemoved.size()));
  if (Engine) add(util::Sprintf("engine={rx=%d tx=%d live=%d zeze=%d}", Engine->RBytes, Engine->WBytes, Engine->NumLive,
                                Engine->LiveZEZEs));
  if (BrowseToURL) add("URL=<...>");  // a login URL is a credential of sorts; keep it out of logs
  return s + "}";
}

}  // namespace ipn
