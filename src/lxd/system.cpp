// The record is a header; this unit checks that it stands on its own.
#include "lxd/system.h"
