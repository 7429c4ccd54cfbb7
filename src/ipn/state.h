// The backend's states, in the order a node usually passes through them.
#pragma once

#include <string>

namespace ipn {

enum class State {
  NoState = 0,
  InUseOtherUser = 1,
  NeedsLogin = 2,
  NeedsMachineAuth = 3,
  Stopped = 4,
  Starting = 5,
  Running = 6,
};

// The state's name ("NeedsLogin"); an out-of-range value prints as its number.
std::string ToString(State s);

}  // namespace ipn
