// The process-wide switch that turns log upload off for good, set when the
// control server says so: from then on nothing more is buffered or sent.
#pragma once

namespace loglant {

void Disable();
bool Disabled();

}  // namespace loglant
