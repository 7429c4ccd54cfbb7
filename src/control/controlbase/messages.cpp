/*
 * Builds the version prologue string and the type-3 error message.
 */
#include "control/controlbase/messages.h"

#include <algorithm>

namespace controlbase {

std::string ProtocolVersionPrologue(uint16_t version) {
  return "Lanternix Control Protocol v" + std::to_string(version);
}

std::vector<uint8_t> ErrorMessage(std::string_view text) {
  // The text is cut to 65535 bytes so its length fits the 16-bit field; a 70000-byte text becomes
  // a 65538-byte message.
  text = text.substr(0, std::min<size_t>(text.size(), 0xffff));
  std::vector<uint8_t> msg(kHeaderLen + text.size());
  msg[0] = kMsgTypeError;
  PutUint16(&msg[1], static_cast<uint16_t>(text.size()));
  std::copy(text.begin(), text.end(), msg.begin() + kHeaderLen);
  return msg;
}

}  // namespace controlbase
