#include "cmd/brimfolio-control/mapmessage.h"

#include "cmd/brimfolio-control/mapframe.h"
#include "util/jsoncodec/jsoncodec.h"

namespace controlserver {

namespace {

constexpr std::string_view kPeersOpen = R"({"Peers":[)";

// The parts whose concatenation is the message's JSON. `head` is the JSON of
// the message's own fields, which never hold "Peers" (an empty list is left
// out), so that the key is not repeated.
std::vector<std::string_view> Parts(const std::string& head, const std::vector<std::shared_ptr<const std::string>>& peers) {
  std::vector<std::string_view> parts;
  if (peers.empty()) {
    parts.push_back(head);
    return parts;
  }
  parts.reserve(2 * peers.size() + 2);
  parts.push_back(kPeersOpen);
  for (size_t i = 0; i < peers.size(); ++i) {
    if (i > 0) parts.push_back(",");
    parts.push_back(*peers[i]);
  }
  // The head is an object: its fields follow the list, or it ends here.
  const std::string_view rest = std::string_view(head).substr(1);
  parts.push_back(rest == "}" ? "]}" : "],");
  if (rest != "}") parts.push_back(rest);
  return parts;
}

}  // namespace

const std::string& SharedJSON::Framed(bool compress) const {
  std::string& f = framed_[compress ? 1 : 0];
  if (f.empty()) f = FrameMapMessage(json_, compress);
  return f;
}

std::string MapMessage::JSON() const {
  if (shared) return shared->json();
  const std::string head_json = util::jsoncodec::Marshal(head);
  std::string out;
  for (std::string_view p : Parts(head_json, peers)) out += p;
  return out;
}

std::string MapMessage::Framed(bool compress) const {
  if (shared) return shared->Framed(compress);
  const std::string head_json = util::jsoncodec::Marshal(head);
  const std::vector<std::string_view> parts = Parts(head_json, peers);
  return FrameMapMessage(parts, compress);
}

util::Result<lantcfg::MapResponse> MapMessage::Decode() const {
  return util::jsoncodec::Unmarshal<lantcfg::MapResponse>(JSON());
}

}  // namespace controlserver
