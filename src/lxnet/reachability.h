// Why the node is not up, or what it lost while up, in the words of its user
// log. The control client reports each status (its error, or none when it got
// through) and the magic socket each change of its home relay connection;
// every change of the reason gives one line, and Up adds the error that still
// stands to its own when it gives up.
#pragma once

#include <optional>
#include <string>

#include "util/errors.h"

namespace lxnet {

class Reachability {
 public:
  // The control client's latest status: an error, or nil when it got
  // through. The line for the user log when the reason changed.
  std::optional<std::string> Control(const util::Error& err);
  // The home relay connection of `region` failed with `err`, or (nil) is up.
  std::optional<std::string> Relay(int region, const util::Error& err);
  // The error that still stands, the control server's before the relay's;
  // empty when nothing failed.
  std::string LastError() const;

 private:
  struct Side {
    std::string reason;  // the line last logged for a failure; empty while fine
    std::string error;   // its error's text
    bool failed = false;
  };
  static std::optional<std::string> Update(Side& side, const util::Error& err, std::string reason,
                                           std::string recovered);

  Side control_, relay_;
};

}  // namespace lxnet
