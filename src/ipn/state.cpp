/*
 * Maps each backend state to its name, for logs and messages.
 */
#include "ipn/state.h"

namespace ipn {

std::string ToString(State s) {
  switch (s) {
    case State::NoState: return "NoState";
    case State::InUseOtherUser: return "InUseOtherUser";
    case State::NeedsLogin: return "NeedsLogin";
    case State::NeedsMachineAuth: return "NeedsMachineAuth";
    case State::Stopped: return "Stopped";
    case State::Starting: return "Starting";
    case State::Running: return "Running";
  }
  // Reached only for a value outside the enumerators; for example, static_cast<State>(9) prints
  // "9".
  return std::to_string(static_cast<int>(s));
}

}  // namespace ipn
