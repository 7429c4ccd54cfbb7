// The printable name of a type, as %T prints it ("magicsock::Conn"); the type
// may be only declared.
#pragma once

#include <string>

#include "util/format.h"

namespace util {

template <class T>
std::string TypeName() {
  std::string name = Sprintf("%T", static_cast<T*>(nullptr));
  name.pop_back();  // the '*' of the pointer that carried the type
  return name;
}

}  // namespace util
