/*
 * Decides whether a queued status may be dropped. That holds only when it has no error or login
 * URL, matches the later status's login state, and both statuses carry maps.
 */
#include "control/controlclient/status.h"

namespace controlclient {

bool CanSkipStatus(const Status& earlier, const Status& latest) {
  if (&earlier == &latest) return false;
  if (earlier.Err || !earlier.URL.empty()) return false;
  if (earlier.Persist != latest.Persist) return false;
  if (earlier.LoggedIn != latest.LoggedIn || earlier.InMapPoll != latest.InMapPoll) return false;
  if (earlier.URL != latest.URL) return false;
  return earlier.NetMap != nullptr && latest.NetMap != nullptr;
}

}  // namespace controlclient
