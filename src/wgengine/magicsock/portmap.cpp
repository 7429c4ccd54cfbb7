// The magic socket's port mapper: it maps the IPv4 socket's port on the home
// router, tells the network check which mapping protocols answer, and adds
// the mapped endpoint to this node's endpoints.
#include "util/envknob.h"
#include "wgengine/magicsock/magicsock.h"

namespace magicsock {

void Conn::startPortMapper() {
  if (opts_.DisablePortMapper || util::EnvBool("LX_DISABLE_PORTMAPPER")) return;
  portmapper::DebugKnobs knobs;
  knobs.DisableUPnPFunc = opts_.DisableUPnP;
  auto pm = portmapper::Client::New(executor_, opts_.EventBus, logf_.WithPrefix("portmapper: "), opts_.NetMon, knobs);
  if (!pm) {
    logf_("magicsock: no port mapping: %v", pm.error());
    return;
  }
  portMapper_ = *pm;
  netChecker_->PortMapper = [pm = portMapper_](util::Context ctx) -> asio::awaitable<util::Result<netcheck::PortMapServices>> {
    auto r = co_await pm->Probe(ctx);
    if (!r) {
      if (r.error().Is(portmapper::ErrGatewayRange())) co_return util::Errorf("%w", netcheck::ErrGatewayRange());
      co_return r.error();
    }
    co_return netcheck::PortMapServices{.UPnP = r->UPnP, .PMP = r->PMP, .PCP = r->PCP};
  };
  // A new mapping is a new endpoint.
  portMapSub_ = eventClient_->SubscribeFunc<portmapper::Mapping>([w = weak_from_this()](const portmapper::Mapping&) {
    if (auto c = w.lock()) c->ReSTUN("portmap-changed");
  });
  AddEndpointSource([w = weak_from_this()]() -> asio::awaitable<util::Result<std::vector<lantcfg::Endpoint>>> {
    std::vector<lantcfg::Endpoint> eps;
    auto c = w.lock();
    if (!c || !c->portMapper_) co_return eps;
    if (auto ext = c->portMapper_->GetCachedMappingOrStartCreatingOne(); ext && ext->IsValid()) {
      eps.push_back({*ext, lantcfg::EndpointType::Portmapped});
    }
    co_return eps;
  });
}

}  // namespace magicsock
