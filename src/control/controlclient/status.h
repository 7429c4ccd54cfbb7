// What the control client reports to its observer (the backend) after every
// change of its state.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "types/persist/persist.h"
#include "util/errors.h"

namespace netmap {
struct NetworkMap;
}

namespace controlclient {

struct Status {
  util::Error Err;
  std::string URL;  // a login URL for the user, or empty
  bool LoggedIn = false;
  bool InMapPoll = false;
  std::shared_ptr<const netmap::NetworkMap> NetMap;
  std::optional<persist::Persist> Persist;
};

// Whether `earlier`, still waiting for delivery, can be dropped because
// `latest` was queued after it: both carry only a newer network map of the
// same login state.
bool CanSkipStatus(const Status& earlier, const Status& latest);

}  // namespace controlclient
