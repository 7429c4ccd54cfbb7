// Change notices from the IP Helper API: unicast address changes and route
// changes, each handed from the system's thread to the loop.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include <boost/asio/post.hpp>

#include "net/lxaddr/lxaddr.h"
#include "net/netmon/osmon.h"
#include "util/format.h"

namespace netmon {

namespace {

namespace asio = boost::asio;

util::netip::Addr FromSockaddrInet(const SOCKADDR_INET& sa) {
  if (sa.si_family == AF_INET) {
    const auto* b = reinterpret_cast<const uint8_t*>(&sa.Ipv4.sin_addr);
    return util::netip::Addr::V4({b[0], b[1], b[2], b[3]});
  }
  if (sa.si_family == AF_INET6) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &sa.Ipv6.sin6_addr, 16);
    return util::netip::Addr::V6(b);
  }
  return {};
}

bool InMeshRange(const util::netip::Addr& a) {
  return lxaddr::CGNATRange().Contains(a) || lxaddr::MeshULARange().Contains(a);
}

// Shared with the system's callbacks, which may still run while the monitor
// closes: they reach it through this state only.
struct WinState : std::enable_shared_from_this<WinState> {
  asio::any_io_executor executor;
  util::Logf logf;
  std::mutex mu;
  OSMonitor::MessageFunc onMessage;  // set by Start
  bool closed = false;
  std::chrono::steady_clock::time_point lastLog{};

  void Deliver(std::string message) {
    {
      std::lock_guard lock(mu);
      if (!onMessage || closed) return;  // not started, or closed
    }
    const auto sent = std::chrono::steady_clock::now();
    asio::post(executor, [self = shared_from_this(), message = std::move(message), sent] {
      OSMonitor::MessageFunc fn;
      {
        std::lock_guard lock(self->mu);
        if (self->closed) return;
        fn = self->onMessage;
        const auto now = std::chrono::steady_clock::now();
        // Changes of the mesh's own addresses and routes come in bursts.
        if (!message.starts_with("lx") || now - self->lastLog > std::chrono::seconds(5)) {
          self->lastLog = now;
          self->logf("got windows change event after %v: evt=%s",
                     std::chrono::round<std::chrono::milliseconds>(now - sent), message);
        }
      }
      fn(message);
    });
  }
};

// The callbacks' context: one leaked reference, released after unregistering.
void CALLBACK OnAddressChange(PVOID ctx, PMIB_UNICASTIPADDRESS_ROW row, MIB_NOTIFICATION_TYPE) {
  auto* st = static_cast<std::shared_ptr<WinState>*>(ctx);
  const bool mesh = row && InMeshRange(FromSockaddrInet(row->Address));
  (*st)->Deliver(mesh ? "lxaddr" : "addr");
}

void CALLBACK OnRouteChange(PVOID ctx, PMIB_IPFORWARD_ROW2 row, MIB_NOTIFICATION_TYPE) {
  auto* st = static_cast<std::shared_ptr<WinState>*>(ctx);
  const bool mesh = row && InMeshRange(FromSockaddrInet(row->DestinationPrefix.Prefix));
  (*st)->Deliver(mesh ? "lxroute" : "route");
}

class WindowsMonitor : public OSMonitor {
 public:
  explicit WindowsMonitor(std::shared_ptr<WinState> st) : st_(std::move(st)), ctx_(new std::shared_ptr<WinState>(st_)) {}
  ~WindowsMonitor() override { Close(); }

  util::Error Register() {
    if (const DWORD rc = NotifyUnicastIpAddressChange(AF_UNSPEC, OnAddressChange, ctx_, FALSE, &addrHandle_);
        rc != NO_ERROR) {
      addrHandle_ = nullptr;
      auto err = util::Errorf("error %d", int(rc));
      st_->logf("winipcfg.RegisterUnicastAddressChangeCallback error: %v", err);
      return err;
    }
    if (const DWORD rc = NotifyRouteChange2(AF_UNSPEC, OnRouteChange, ctx_, FALSE, &routeHandle_); rc != NO_ERROR) {
      routeHandle_ = nullptr;
      auto err = util::Errorf("error %d", int(rc));
      st_->logf("winipcfg.RegisterRouteChangeCallback error: %v", err);
      return err;
    }
    return {};
  }

  void Start(MessageFunc onMessage, ErrorFunc) override {
    std::lock_guard lock(st_->mu);
    st_->onMessage = std::move(onMessage);
  }

  void Close() override {
    {
      std::lock_guard lock(st_->mu);
      st_->closed = true;
    }
    // Cancelling waits for callbacks under way, after which none uses ctx_.
    if (addrHandle_) CancelMibChangeNotify2(addrHandle_);
    if (routeHandle_) CancelMibChangeNotify2(routeHandle_);
    addrHandle_ = routeHandle_ = nullptr;
    delete ctx_;
    ctx_ = nullptr;
  }

 private:
  std::shared_ptr<WinState> st_;
  std::shared_ptr<WinState>* ctx_;
  HANDLE addrHandle_ = nullptr;
  HANDLE routeHandle_ = nullptr;
};

}  // namespace

util::Result<std::unique_ptr<OSMonitor>> NewOSMonitor(asio::any_io_executor executor, util::Logf logf) {
  auto st = std::make_shared<WinState>();
  st->executor = std::move(executor);
  st->logf = std::move(logf);
  auto m = std::make_unique<WindowsMonitor>(st);
  if (auto err = m->Register()) return err;  // the destructor unregisters what was registered
  return std::unique_ptr<OSMonitor>(std::move(m));
}

}  // namespace netmon
