/*
 * FakeTUN's Write drops every packet and fails only once Close has run.
 */
#include "net/lxtun/device.h"

namespace lxtun {

util::Error FakeTUN::Write(std::span<const uint8_t>) {
  if (closed_) return util::Error::New("device closed");
  return {};
}

}  // namespace lxtun
