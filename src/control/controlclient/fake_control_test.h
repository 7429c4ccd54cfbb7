// A control server on a loopback port whose registration and map answers
// are scripted by the test, and a Direct or Auto that talks to it.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "control/controlclient/direct.h"
#include "control/controlclient/map_stream.h"
#include "testing/control.h"
#include "testing/loop.h"
#include "util/hostnet.h"
#include "util/jsoncodec/jsoncodec.h"

namespace controlclient {

using namespace std::chrono_literals;

// A control server whose registration and map answers are scripted by the test.
struct FakeControl {
  asio::io_context io;
  // Cancelled by the destructor, which ends any stream held open by hold_stream.
  util::Context ctx = util::Context::Background(io.get_executor()).WithCancel();
  // The fake server's noise identity, which Direct must fetch before it can talk to the server.
  key::MachinePrivate server_key = key::NewMachine();
  // Every Direct made here gets this machine key, so Handle checks that each request came from it.
  key::MachinePrivate machine_key = key::NewMachine();
  std::unique_ptr<brimtest::LoopbackDoor> door;
  std::string url;
  std::vector<lantcfg::RegisterRequest> registrations;
  std::vector<lantcfg::MapRequest> map_requests;
  std::vector<std::string> map_frames;  // written in order, then the stream ends
  bool hold_stream = false;             // keep the stream open after the frames
  std::vector<std::string> log;

  FakeControl() {
    controlserver::Options opts;
    opts.MachineKey = server_key;
    opts.NoiseHandler = [this](std::shared_ptr<http2::ServerStream> s, key::MachinePublic m) {
      return Handle(this, std::move(s), m);
    };
    // If the door fails to open, url stays empty and later requests fail.
    door = brimtest::LoopbackDoor::Open(io, ctx, std::move(opts));
    if (door) url = door->URL();
  }
  ~FakeControl() { ctx.Cancel(); }

  static asio::awaitable<void> Handle(FakeControl* self, std::shared_ptr<http2::ServerStream> s,
                                      key::MachinePublic machine) {
    // The request body is read up to 1 MiB.
    auto body = co_await s->body().ReadAll(s->context(), 1 << 20);
    EXPECT_EQ(machine, self->machine_key.Public());
    if (s->path == "/machine/register") {
      auto req = util::jsoncodec::Unmarshal<lantcfg::RegisterRequest>(*body);
      EXPECT_TRUE(req) << req.error().Message();
      self->registrations.push_back(*req);
      // A request without Auth is treated as having an empty key.
      const std::string auth = req->Auth ? req->Auth->AuthKey : "";
      // This is checked before the success rules, so a "slow-down" request always gets the 429.
      if (auth == "slow-down") {
        s->Reply(429, {{"retry-after", "30"}}, "too many registrations\n");
        co_return;
      }
      lantcfg::RegisterResponse resp;
      // The success cases are: the key "good", a follow-up without a key, or any request with
      // Expiry at unix 123, which is the logout request.
      if (auth == "good" || (auth.empty() && !req->Followup.empty()) || req->Expiry == util::Time::FromUnix(123)) {
        resp.User.ID = 7;
        resp.Login.LoginName = "alice@example.com";
        resp.Login.DisplayName = "Alice";
        resp.MachineAuthorized = true;
      } else if (auth.empty()) {
        resp.AuthURL = self->url + "/login/abc";
      } else {
        resp.Error = "invalid pre-authorisation key";
      }
      s->Reply(200, {{"content-type", "application/json"}}, util::jsoncodec::Marshal(resp));
    } else if (s->path == "/machine/map") {
      auto req = util::jsoncodec::Unmarshal<lantcfg::MapRequest>(*body);
      EXPECT_TRUE(req) << req.error().Message();
      self->map_requests.push_back(*req);
      s->Respond(200, {{"content-type", "application/octet-stream"}});
      if (req->Stream) {
        // Split across writes so that frames straddle chunk boundaries.
        std::string all;
        for (const auto& f : self->map_frames) all += f;
        // The frames are written in 7-byte slices, so a frame can arrive split across several
        // reads.
        for (size_t i = 0; i < all.size(); i += 7) s->Write(std::string_view(all).substr(i, 7));
        // With hold_stream set, the stream stays open until its context ends.
        if (self->hold_stream) co_await s->context().Wait();
      }
      // A non-streaming map request gets a 200 with an empty body.
      s->Finish();
    } else {
      s->Reply(404, {}, "not found\n");
    }
  }

  // An empty server_url means the fake's own URL. Hostinfo always carries a BackendLogID, which
  // SendMapRequest and login require.
  Options NewOptions(std::string auth_key = "", std::string server_url = "") {
    Options o;
    o.Executor = io.get_executor();
    o.ServerURL = server_url.empty() ? url : server_url;
    o.AuthKey = std::move(auth_key);
    // Returns a copy of the fixture's machine key, captured when the options are built.
    o.GetMachinePrivateKey = [k = machine_key]() -> util::Result<key::MachinePrivate> { return k; };
    o.Dialer = [](const util::Context& c, const std::string& a) { return util::DialTCP(c, a); };
    lantcfg::Hostinfo hi;
    hi.BackendLogID = "backend-log-id";
    hi.Hostname = "test-node";
    o.Hostinfo = hi;
    // Each log line is stored so that Logged can search it.
    o.Logf = util::Logf([this](std::string_view line) { log.emplace_back(line); });
    return o;
  }

  std::shared_ptr<Direct> NewDirect(std::string auth_key = "", std::string server_url = "") {
    auto d = Direct::New(NewOptions(std::move(auth_key), std::move(server_url)));
    EXPECT_TRUE(d) << d.error().Message();
    return *d;
  }

  void Run(std::function<asio::awaitable<void>()> body) { brimtest::RunLoop(io, std::move(body)); }

  // Matches substrings, so a test can look for a fragment of a formatted line.
  bool Logged(std::string_view text) const {
    for (const auto& l : log)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

}  // namespace controlclient
