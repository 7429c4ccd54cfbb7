/*
 * Parses the command line and prints its usage from one table. flagsOf builds a Flag for each
 * option, and its text and set closures point into the fields of a single Options. parseOptions
 * walks the arguments in order and writes through those setters. usage reads the same table to
 * list names, help and current values as defaults. Parsing stops quietly at the first non-option,
 * and an unknown name is an error unless it is -h or -help.
 */
#include "net-helper/options.h"

#include <functional>

#include "util/format.h"

namespace nethelper {

namespace {

// The switch values a user may write: 1, t, true and 0, f, false in the usual cases.
bool parseBool(std::string_view v, bool& out) {
  // Only these exact spellings count, so "yes" or "TrUe" make the switch's setter fail.
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == yes) {
      out = true;
      return true;
    }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == no) {
      out = false;
      return true;
    }
  return false;
}

struct Flag {
  std::string name;
  std::string help;
  // A switch takes a value only in the "=" form, and a bare switch means true.
  bool isSwitch = false;
  bool secret = false;                            // its value is never printed
  std::function<std::string()> text;              // current value as text
  std::function<bool(std::string_view)> set;      // false: not a valid value
  // Switches print no type word; the repeatable serve and connect print "value", and every other
  // flag prints "string".
  const char* typeName() const { return isSwitch ? "" : (name == "serve" || name == "connect") ? "value" : "string"; }
};

// Sorted by name, the order the usage lists them in.
std::vector<Flag> flagsOf(Options& o) {
  // The closures keep references to fields of `o`, so the table is only valid while that Options
  // lives.
  auto text = [](std::string& s) { return [&s] { return s; }; };
  auto setText = [](std::string& s) {
    return [&s](std::string_view v) {
      s = std::string(v);
      return true;
    };
  };
  // Appending never fails, so repeatable flags accept any text.
  auto setMulti = [](multiFlag& m) {
    return [&m](std::string_view v) {
      m.Set(std::string(v));
      return true;
    };
  };
  return {
      {"authkey", "pre-auth key used the first time (or BRIMFOLIO_AUTHKEY)", false, true, text(o.AuthKey),
       setText(o.AuthKey)},
      {"connect", "LOCALADDR=PEER:PORT: listen on LOCALADDR and forward to PEER:PORT on the mesh (repeatable)", false,
       false, [&o] { return o.Connect.String(); }, setMulti(o.Connect)},
      {"control-url",
       "URL of the control server that admits this computer to the mesh, e.g. https://control.example.com "
       "(required)",
       false, false, text(o.ControlURL), setText(o.ControlURL)},
      {"hostname", "name of this computer on the mesh (default: system host name)", false, false, text(o.Hostname),
       setText(o.Hostname)},
      {"serve", "MESHPORT=HOST:PORT: accept mesh connections on MESHPORT and forward them to HOST:PORT (repeatable)",
       false, false, [&o] { return o.Serve.String(); }, setMulti(o.Serve)},
      {"state-dir", "directory that keeps this computer's mesh identity (required)", false, false, text(o.StateDir),
       setText(o.StateDir)},
      {"verbose", "print the mesh library's own log to stderr", true, false,
       [&o] { return std::string(o.Verbose ? "true" : ""); },
       [&o](std::string_view v) { return parseBool(v, o.Verbose); }},
      {"version", "print the program's version and commit, and exit", true, false,
       [&o] { return std::string(o.Version ? "true" : ""); },
       [&o](std::string_view v) { return parseBool(v, o.Version); }},
  };
}

}  // namespace

std::string multiFlag::String() const {
  std::string out;
  // For example, {"1=a:1", "2=b:2"} gives "1=a:1,2=b:2", and no values give "".
  for (size_t i = 0; i < values_.size(); ++i) out += (i ? "," : "") + values_[i];
  return out;
}

ParseResult parseOptions(const std::vector<std::string>& args, Options& options) {
  auto flags = flagsOf(options);
  auto fail = [](std::string message) { return ParseResult{ParseStatus::Error, std::move(message)}; };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" or any word without a leading dash ends parsing, and the remaining arguments are
    // ignored without an error.
    if (arg.size() < 2 || arg[0] != '-') break;  // not an option: the options end here
    size_t dashes = arg[1] == '-' ? 2 : 1;
    // A lone "--" also ends the options; whatever follows is never read.
    if (dashes == 2 && arg.size() == 2) break;  // "--"
    std::string_view name = arg.substr(dashes);
    // "---x" leaves the name "-x" and "-=x" leaves "=x", and both are rejected.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(util::Sprintf("bad flag syntax: %s", arg));

    std::string_view value;
    bool hasValue = false;
    // The split is at the first "=", so "--state-dir=a=b" sets state-dir to "a=b".
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    Flag* flag = nullptr;
    for (auto& f : flags)
      if (f.name == name) flag = &f;
    if (!flag) {
      // Help returns at once, so later arguments, even unknown ones, are never examined; errors in
      // earlier arguments still win.
      if (name == "h" || name == "help") return {ParseStatus::Help, ""};
      return fail(util::Sprintf("flag provided but not defined: -%s", name));
    }
    if (flag->isSwitch) {
      // "--verbose false" sets true here, and "false" then ends parsing as a non-option.
      if (!hasValue) value = "true";
      if (!flag->set(value)) return fail(util::Sprintf("invalid boolean value %q for -%s: parse error", value, name));
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail(util::Sprintf("flag needs an argument: -%s", name));
      // The next argument is taken as it is, even when it starts with "-" or "=", as in
      // "-control-url =x".
      value = args[++i];
    }
    // The result is not checked because the setters of non-switch flags always succeed.
    flag->set(value);
  }
  return {};
}

std::string usage(const Options& defaults) {
  // A copy is made because flagsOf needs a mutable Options to build its setters.
  Options copy = defaults;
  std::string out = "Usage of brimfolio-net:\n";
  for (const auto& f : flagsOf(copy)) {
    out += "  -" + f.name;
    if (*f.typeName()) out += std::string(" ") + f.typeName();
    out += "\n    \t" + f.help;
    // Empty defaults are omitted, and a secret flag's value, the auth key, is never shown.
    if (std::string def = f.text(); !def.empty() && !f.secret) out += util::Sprintf(" (default %q)", def);
    out += "\n";
  }
  return out;
}

}  // namespace nethelper
