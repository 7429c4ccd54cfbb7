#include "util/logger.h"

namespace util {

Logf Logf::WithPrefix(std::string prefix) const {
  if (!sink_) return {};
  auto parent = sink_;
  return Logf([parent, prefix = std::move(prefix)](std::string_view line) {
    std::string s;
    s.reserve(prefix.size() + line.size());
    s += prefix;
    s += line;
    (*parent)(s);
  });
}

}  // namespace util
