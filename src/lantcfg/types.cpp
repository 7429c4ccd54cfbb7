/*
 * Gives each endpoint type a short text name for display.
 */
#include "lantcfg/types.h"

namespace lantcfg {

std::string ToString(EndpointType t) {
  switch (t) {
    case EndpointType::Unknown: return "?";
    case EndpointType::Local: return "local";
    case EndpointType::STUN: return "stun";
    case EndpointType::Portmapped: return "portmap";
    case EndpointType::STUN4LocalPort: return "stun4localport";
    case EndpointType::ExplicitConf: return "explicitconf";
  }
  // Reached only for values outside the enumerators, such as an integer cast to EndpointType.
  return "other";
}

}  // namespace lantcfg
