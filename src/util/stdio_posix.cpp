#include "util/stdio.h"

namespace util {

void PrepareStdio() {}

}  // namespace util
