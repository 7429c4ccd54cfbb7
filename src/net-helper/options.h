// The command line: one or two leading dashes, the value after "=" or as the
// next argument (a switch takes only the "=" form), parsing stops at the first
// argument that is not an option or after a lone "--".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nethelper {

// A repeatable option: each occurrence appends one value, in order.
class multiFlag {
 public:
  void Set(std::string value) { values_.push_back(std::move(value)); }
  const std::vector<std::string>& values() const { return values_; }
  // The values joined with ",".
  std::string String() const;

 private:
  std::vector<std::string> values_;
};

struct Options {
  std::string ControlURL;
  std::string AuthKey;
  std::string Hostname;
  std::string StateDir;
  bool Verbose = false;
  bool Version = false;
  multiFlag Serve;
  multiFlag Connect;
};

enum class ParseStatus { Ok, Help, Error };

struct ParseResult {
  ParseStatus status = ParseStatus::Ok;
  std::string message;  // the parser's error, for ParseStatus::Error
};

// Parses `args` (without the program name) into `options`, whose current
// values are the defaults.
ParseResult parseOptions(const std::vector<std::string>& args, Options& options);

// Every option with its help text, and its default where that is not empty.
// The auth key's default (from the environment) is never shown.
std::string usage(const Options& defaults);

}  // namespace nethelper
