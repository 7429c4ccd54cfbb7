// The JSON form of a notification, as the local API streams it to watchers:
// one object per notification, members present only when set.
#pragma once

#include <string>
#include <string_view>

#include "ipn/notify.h"
#include "util/errors.h"

namespace ipn {

std::string MarshalNotify(const Notify& n);
util::Result<Notify> ParseNotify(std::string_view json);

}  // namespace ipn
