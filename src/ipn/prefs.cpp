/*
 * Builds, copies and prints a profile's preferences: NewPrefs fills the defaults of a new profile,
 * WithoutPrivateKeys strips secrets from a copy, and ToStoredJSON and String give the stored and
 * the logged forms.
 */
#include "ipn/prefs.h"

#include "util/format.h"

namespace ipn {

// A set value is written as true or false; an unset one is written as null.
void JsonEncode(util::json::Writer& w, const PrefsBool& b) {
  if (auto v = b.Get()) w.Bool(*v);
  else w.Null();
}

util::Error JsonDecode(const boost::json::value& j, PrefsBool& b) { return opt::JsonDecode(j, b); }

Prefs NewPrefs() {
  Prefs p;
  p.RouteAll = true;
  p.CorpDNS = true;
  p.NoStatefulFiltering.Set(true);
  p.NetfilterMode = kNetfilterOn;
  p.AutoUpdate.Check = true;
  return p;
}

// Works on a copy, so the receiver keeps its keys; without a Config there is nothing to clear.
Prefs Prefs::WithoutPrivateKeys() const {
  Prefs p = *this;
  if (p.Config) {
    p.Config->PrivateNodeKey = {};
    p.Config->OldPrivateNodeKey = {};
    p.Config->NetworkLockKey = {};
    p.Config->AttestationKey = {};
  }
  return p;
}

std::string Prefs::ToStoredJSON() const { return util::json::Indent(util::jsoncodec::Marshal(*this), "\t"); }

std::string Prefs::String() const {
  std::string s = util::Sprintf("Prefs{ra=%t dns=%t want=%t", RouteAll, CorpDNS, WantRunning);
  if (LoggedOut) s += " loggedout=true";
  if (ShieldsUp) s += " shields=true";
  if (!ExitNodeID.empty()) s += " exit=" + ExitNodeID;
  if (!Hostname.empty()) s += util::Sprintf(" host=%q", Hostname);
  if (!ControlURL.empty()) s += util::Sprintf(" url=%q", ControlURL);
  // Sync appears only when it is explicitly false; unset and true add nothing.
  if (auto sync = Sync.Get(); sync && !*sync) s += " sync=false";
  s += " " + (Config ? Config->Pretty() : std::string("Persist=nil"));
  return s + "}";
}

}  // namespace ipn
