// All records of the control protocol.
#pragma once

#include "lantcfg/dns.h"       // IWYU pragma: export
#include "lantcfg/filter.h"    // IWYU pragma: export
#include "lantcfg/hostinfo.h"  // IWYU pragma: export
#include "lantcfg/map.h"       // IWYU pragma: export
#include "lantcfg/node.h"      // IWYU pragma: export
#include "lantcfg/register.h"  // IWYU pragma: export
#include "lantcfg/types.h"     // IWYU pragma: export
#include "lantcfg/zezemap.h"   // IWYU pragma: export
