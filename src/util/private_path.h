// Directories and files that only their owner may read: mode 0700 or 0600 on
// Unix; on Windows an access list that admits only the user and SYSTEM, with
// nothing inherited from the parent.
#pragma once

#include <string>

#include "util/errors.h"

namespace util {

// Creates the directory `dir` (its parent must exist) for its owner alone:
// true when it was made, false when a directory is already there (left as
// it is), an error naming it otherwise.
Result<bool> MakePrivateDir(const std::string& dir);

// Restricts an existing file or directory to its owner.
Error RestrictToOwner(const std::string& path);

}  // namespace util
