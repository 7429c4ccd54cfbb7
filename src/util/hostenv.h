// What the program learns of the computer and user it runs for, the same way
// on every platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace util {

// The full path of the running executable; empty when it cannot be found.
std::string ExecutablePath();

// The user's configuration directory: %AppData% on Windows; on Unix
// $XDG_CONFIG_HOME, else $HOME/.config; "." when neither is known.
std::string UserConfigDir();

// The port of a service name in the host's services database, for "tcp" or
// "udp"; nothing when the name is unknown.
std::optional<uint16_t> ServicePort(const std::string& proto, const std::string& name);

// Sets or removes an environment variable of this process.
void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

// The command line this process was started with, program name first.
std::vector<std::string> ProcessArgs();
// The environment of this process as "NAME=value" entries.
std::vector<std::string> ProcessEnviron();

// One thread of this process, as the system lists it.
struct ThreadInfo {
  uint64_t id = 0;
  std::string name;   // empty when the system keeps none
  std::string state;  // the system's one-word state ("running", "sleeping"...); empty when unknown
};
// The threads of this process; empty when the system cannot list them.
std::vector<ThreadInfo> ProcessThreads();

}  // namespace util
