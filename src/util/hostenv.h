// What the program learns of the computer and user it runs for, the same way
// on every platform.
#pragma once

#include <string>

namespace util {

// The full path of the running executable; empty when it cannot be found.
std::string ExecutablePath();

// The user's configuration directory: %AppData% on Windows; on Unix
// $XDG_CONFIG_HOME, else $HOME/.config; "." when neither is known.
std::string UserConfigDir();

}  // namespace util
