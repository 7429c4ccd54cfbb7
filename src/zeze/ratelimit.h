// The send limit a relay server may ask of a client: a token bucket of bytes
// that starts full and refills continuously at a fixed rate.
#pragma once

#include "util/tokenbucket.h"

namespace zeze {

using TokenBucket = util::TokenBucket;

}  // namespace zeze
