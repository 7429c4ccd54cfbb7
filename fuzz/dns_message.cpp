// DNS messages from anywhere: the codec's reader, the EDNS rewrite, and the
// built-in resolver's answer to a query (local names, reverse names,
// truncation; names it would forward find no upstream). Whatever parses
// keeps every record inside the message, a rewrite never changes the
// length, and every answer the resolver gives parses and carries the
// query's ID.
#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "net/dns/dnsmessage/dnsmessage.h"
#include "net/dns/resolver/resolver.h"

namespace {

namespace dm = dnsmessage;
using util::netip::Addr;

resolver::Config MeshConfig() {
  resolver::Config cfg;
  cfg.Hosts = {{"node1.mesh.test.", {*Addr::Parse("100.64.0.1"), *Addr::Parse("fd7a:115c:a1e0::1")}},
               {"sub.mesh.test.", {*Addr::Parse("100.64.0.3")}}};
  cfg.SubdomainHosts = {"sub.mesh.test."};
  cfg.LocalDomains = {"64.100.in-addr.arpa.", "mesh.test."};
  return cfg;
}

void CheckAnswer(const std::vector<uint8_t>& answer, std::span<const uint8_t> query) {
  auto m = dm::Parse(answer);
  if (!m) __builtin_trap();
  if (query.size() >= 2 && m->header.ID != (query[0] << 8 | query[1])) __builtin_trap();
  if (!m->header.Response) __builtin_trap();
}

boost::asio::io_context& Loop() {
  static boost::asio::io_context io;
  return io;
}

resolver::Resolver& Shared() {
  static std::shared_ptr<resolver::Resolver> r = resolver::Resolver::New(Loop().get_executor(), {});
  static bool configured = false;
  if (!configured) {
    r->SetConfig(MeshConfig());
    configured = true;
  }
  return *r;
}

boost::asio::awaitable<void> QueryOnce(std::vector<uint8_t> query) {
  auto got = co_await Shared().Query(util::Context::Background(Loop().get_executor()), query, "udp", {});
  if (got) CheckAnswer(*got, query);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (auto m = dm::Parse(in)) {
    for (const auto* section : {&m->Answers, &m->Authorities, &m->Additionals})
      for (const auto& r : *section)
        if (r.DataOffset + r.DataLength > size || r.Offset + 10 > size) __builtin_trap();
    std::vector<uint8_t> copy(in.begin(), in.end());
    if (!dm::ClampEDNSBufferSize(copy, 512) || copy.size() != size) __builtin_trap();
    if (auto n = dm::EDNSBufferSize(copy); n && *n > 512) __builtin_trap();
  }
  if (auto fq = dm::ParseFirstQuestion(in)) {
    if (fq->End > size) __builtin_trap();
  }

  if (auto local = Shared().Respond(in)) CheckAnswer(*local, in);
  boost::asio::co_spawn(Loop(), QueryOnce(std::vector<uint8_t>(in.begin(), in.end())), boost::asio::detached);
  Loop().restart();
  Loop().run();
  return 0;
}
