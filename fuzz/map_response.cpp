// A control server's map stream: cut into messages by their length prefixes,
// and the input itself read as the JSON of one map response, whose packet
// filter is then compiled.
#include <cstdint>
#include <string_view>

#include "control/controlclient/map_stream.h"
#include "lantcfg/map.h"
#include "util/jsoncodec/jsoncodec.h"
#include "wgengine/filter/filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  controlclient::MapFrameReader frames;
  frames.Append(text);
  for (;;) {
    auto next = frames.Next();
    if (!next || !*next) break;
  }
  auto map = util::jsoncodec::Unmarshal<lantcfg::MapResponse>(text);
  if (map && map->PacketFilter) (void)filter::MatchesFromFilterRules(*map->PacketFilter);
  return 0;
}
