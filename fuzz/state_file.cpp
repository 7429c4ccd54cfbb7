// A node's state file as found on disk.
#include <cstdint>
#include <string_view>

#include "ipn/store/state_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto state = store::DecodeStateFile(std::string_view(reinterpret_cast<const char*>(data), size));
  if (state) (void)store::EncodeStateFile(*state);
  return 0;
}
