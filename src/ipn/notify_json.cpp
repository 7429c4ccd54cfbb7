/*
 * Converts notifications to and from JSON. MarshalNotify always writes Version and otherwise only
 * the members that are set. ParseNotify skips unknown members and text fields of the wrong type,
 * but fails on a bad State or on a Prefs, SelfChange or InitialStatus that won't decode. Those
 * records go through jsoncodec and are stored as new shared read-only objects.
 */
#include "ipn/notify_json.h"

#include "ipn/ipnstate/ipnstate.h"
#include "ipn/prefs.h"
#include "lantcfg/lantcfg.h"
#include "util/format.h"
#include "util/jsoncodec/jsoncodec.h"

namespace ipn {

std::string MarshalNotify(const Notify& n) {
  using util::jsoncodec::Encode;
  util::json::Writer w;
  w.BeginObject();
  w.Key("Version").String(n.Version);
  if (!n.SessionID.empty()) w.Key("SessionID").String(n.SessionID);
  if (n.ErrMessage) w.Key("ErrMessage").String(*n.ErrMessage);
  // LoginFinished goes out as an empty object, {}, not a boolean; the parser treats any non-null
  // value as true.
  if (n.LoginFinished) w.Key("LoginFinished").BeginObject().EndObject();
  // State is written as its enum number, which ParseNotify range-checks on the way back.
  if (n.State) w.Key("State").Int(static_cast<int64_t>(*n.State));
  if (n.Prefs) Encode(w.Key("Prefs"), *n.Prefs);
  if (n.SelfChange) Encode(w.Key("SelfChange"), *n.SelfChange);
  if (n.InitialStatus) Encode(w.Key("InitialStatus"), *n.InitialStatus);
  if (!n.PeerChangedPatch.empty()) {
    w.Key("PeerChangedPatch").BeginArray();
    // Array items are written without keys; each is encoded through jsoncodec.
    for (const auto& p : n.PeerChangedPatch) Encode(w, *p);
    w.EndArray();
  }
  if (!n.PeersChanged.empty()) {
    w.Key("PeersChanged").BeginArray();
    for (const auto& p : n.PeersChanged) Encode(w, *p);
    w.EndArray();
  }
  if (!n.PeersRemoved.empty()) {
    w.Key("PeersRemoved").BeginArray();
    for (int64_t id : n.PeersRemoved) w.Int(id);
    w.EndArray();
  }
  if (n.Engine) {
    w.Key("Engine").BeginObject();
    w.Key("RBytes").Int(n.Engine->RBytes).Key("WBytes").Int(n.Engine->WBytes);
    w.Key("NumLive").Int(n.Engine->NumLive).Key("LiveZEZEs").Int(n.Engine->LiveZEZEs);
    w.EndObject();
  }
  if (n.BrowseToURL) w.Key("BrowseToURL").String(*n.BrowseToURL);
  w.EndObject();
  return w.Take();
}

namespace {

template <class T>
util::Error DecodeShared(const boost::json::value& v, std::shared_ptr<const T>& out, const char* what) {
  // Decodes into a fresh object and sets out only on success; the error names the member, as in
  // "notification Prefs: ...".
  auto decoded = util::jsoncodec::Decode<T>(v);
  if (!decoded) return util::Errorf("notification %s: %w", what, decoded.error());
  out = std::make_shared<const T>(std::move(*decoded));
  return {};
}

}  // namespace

util::Result<Notify> ParseNotify(std::string_view json) {
  auto parsed = util::json::Parse(json);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return util::Error::New("notification: not a JSON object");
  const auto& obj = parsed->as_object();
  Notify n;
  // Returns null both for a missing member and for one that isn't a string, so such members are
  // skipped silently.
  auto text = [&](const char* key) -> const boost::json::string* {
    const auto* v = obj.if_contains(key);
    return v && v->is_string() ? &v->as_string() : nullptr;
  };
  if (auto* v = text("Version")) n.Version = *v;
  if (auto* v = text("SessionID")) n.SessionID = *v;
  if (auto* v = text("ErrMessage")) n.ErrMessage = std::string(*v);
  if (auto* v = text("BrowseToURL")) n.BrowseToURL = std::string(*v);
  if (const auto* v = obj.if_contains("LoginFinished"); v && !v->is_null()) n.LoginFinished = true;
  if (const auto* v = obj.if_contains("State"); v && !v->is_null()) {
    // Accepts only integers from zero up to State::Running; a null State is skipped, and anything
    // else fails the whole parse.
    if (!v->is_int64() || v->as_int64() < 0 || v->as_int64() > static_cast<int64_t>(State::Running))
      return util::Error::New("notification State: not a known state");
    n.State = static_cast<State>(v->as_int64());
  }
  if (const auto* v = obj.if_contains("Prefs"); v && !v->is_null())
    if (util::Error err = DecodeShared(*v, n.Prefs, "Prefs")) return err;
  if (const auto* v = obj.if_contains("SelfChange"); v && !v->is_null())
    if (util::Error err = DecodeShared(*v, n.SelfChange, "SelfChange")) return err;
  if (const auto* v = obj.if_contains("InitialStatus"); v && !v->is_null())
    if (util::Error err = DecodeShared(*v, n.InitialStatus, "InitialStatus")) return err;
  // An Engine that isn't an object is skipped; inside it, a missing or non-integer counter reads
  // as zero.
  if (const auto* v = obj.if_contains("Engine"); v && v->is_object()) {
    EngineStatus e;
    const auto& eo = v->as_object();
    auto num = [&](const char* k) -> int64_t {
      const auto* x = eo.if_contains(k);
      return x && x->is_int64() ? x->as_int64() : 0;
    };
    e.RBytes = num("RBytes");
    e.WBytes = num("WBytes");
    e.NumLive = static_cast<int>(num("NumLive"));
    e.LiveZEZEs = static_cast<int>(num("LiveZEZEs"));
    n.Engine = e;
  }
  return n;
}

}  // namespace ipn
