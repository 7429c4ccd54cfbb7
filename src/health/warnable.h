// Warning kinds: what the tracker can tell the user about the node's
// condition. A kind is registered once for the life of the process; the
// tracker holds, per kind, whether it is currently unhealthy and with which
// arguments.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "util/time.h"

namespace health {

enum class Severity { Low, Medium, High };
std::string ToString(Severity s);

// The named values a warning's text is made from.
using Args = std::map<std::string, std::string>;

struct Warnable {
  std::string Code;
  std::string Title;
  health::Severity Severity = health::Severity::Medium;
  std::function<std::string(const Args&)> Text;
  // How long the condition must last before the user is told.
  std::chrono::nanoseconds TimeToVisible{0};
  bool ImpactsConnectivity = false;
};

// Registers a warning kind; the pointer stays valid for the process's life.
const Warnable* Register(Warnable w);

// A warning the user is currently shown.
struct UnhealthyState {
  std::string WarnableCode;
  health::Severity Severity = health::Severity::Medium;
  std::string Title;
  std::string Text;
  util::Time BrokenSince;
  health::Args Args;
  bool ImpactsConnectivity = false;
  friend bool operator==(const UnhealthyState&, const UnhealthyState&) = default;
};

// The kinds the tracker derives from the facts it records.
namespace warnables {
extern const Warnable* const NotRunning;
extern const Warnable* const NetworkDown;
extern const Warnable* const NotInMapPoll;
extern const Warnable* const NoZEZEHome;
extern const Warnable* const NoZEZEConnection;
extern const Warnable* const ZEZERegionError;
extern const Warnable* const Login;
extern const Warnable* const LocalLogConfig;
extern const Warnable* const TLSConnectionFailed;
extern const Warnable* const NetworkEquipmentBlocking;
extern const Warnable* const SubsystemError;
extern const Warnable* const ReceiveFuncStalled;
extern const Warnable* const UDP4Unbound;
extern const Warnable* const UpdateAvailable;
extern const Warnable* const SecurityUpdateAvailable;
}  // namespace warnables

}  // namespace health
