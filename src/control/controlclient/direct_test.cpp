/*
 * Tests for Direct's registration, logout, control key fetch, map polling and debug handling, plus
 * the c2n request and response helpers. Most tests build a FakeControl, which is an in-process
 * control server that picks its scripted answer from the auth key given to NewDirect. They drive
 * Direct's coroutines through fc.Run and then check three things: what the server recorded
 * (registrations, map_requests), what Direct persisted, and what it logged. ParseServerKeys,
 * ParseC2NRequest and C2NResponseWire are pure functions and are checked without a server.
 */
#include "control/controlclient/direct.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control/controlclient/errors.h"
#include "control/controlclient/fake_control_test.h"
#include "control/controlclient/map_stream.h"
#include "util/hostnet.h"
#include "util/hostport.h"
#include "util/jsoncodec/jsoncodec.h"

namespace controlclient {
namespace {

using ::testing::HasSubstr;

// With the key "good", the fake answers with an authorised user and no AuthURL, so the login
// completes in one request.
TEST(DirectRegister, GoodKeyRegistersAndKeepsTheIdentity) {
  FakeControl fc;
  auto d = fc.NewDirect("good");
  fc.Run([&]() -> asio::awaitable<void> {
    // A finished login yields an empty URL string. The "?" fallback in value_or makes an error
    // show up as a mismatch instead of a crash.
    auto url = co_await d->TryLogin(fc.ctx, LoginDefault);
    EXPECT_TRUE(url) << url.error().Message();
    EXPECT_EQ(url.value_or("?"), "");
    // A second run refreshes the same key.
    auto again = co_await d->TryLogin(fc.ctx, LoginDefault);
    EXPECT_TRUE(again);
  });
  ASSERT_EQ(fc.registrations.size(), 2u);
  const auto& first = fc.registrations[0];
  EXPECT_EQ(first.Version, 148);
  // On the first registration there is no earlier node key to rotate from, so OldNodeKey is zero.
  // NLKey is still sent non-zero.
  EXPECT_TRUE(first.OldNodeKey.IsZero());
  EXPECT_FALSE(first.NLKey.IsZero());
  EXPECT_EQ(first.Hostinfo->BackendLogID, "backend-log-id");
  EXPECT_FALSE(first.Timestamp.has_value());
  auto p = d->GetPersist();
  // The persisted private key is the one whose public half was registered, and the profile (ID 7,
  // alice) comes from the fake's reply.
  EXPECT_EQ(p.PrivateNodeKey.Public(), first.NodeKey);
  EXPECT_EQ(p.UserProfile.ID, 7);
  EXPECT_EQ(p.UserProfile.LoginName, "alice@example.com");
  // The second login reuses the stored node key instead of generating another.
  EXPECT_EQ(fc.registrations[1].NodeKey, first.NodeKey);
  EXPECT_TRUE(fc.Logged("Generating a new nodekey."));
}

TEST(DirectRegister, InteractiveLoginRotatesTheKeyAndFollowsTheURL) {
  FakeControl fc;
  auto d = fc.NewDirect("good");
  fc.Run([&]() -> asio::awaitable<void> { (void)co_await d->TryLogin(fc.ctx, LoginDefault); });
  const auto first_key = d->GetPersist().PrivateNodeKey;
  // An empty auth key makes the fake answer with an AuthURL, because the request has neither a key
  // nor a Followup. d2 uses the same machine key as d.
  auto d2 = fc.NewDirect("");
  fc.Run([&]() -> asio::awaitable<void> {
    // LoginInteractive forces a fresh node key (logged as "regen=true") before registering, so
    // registrations[1] carries a new key.
    auto url = co_await d2->TryLogin(fc.ctx, LoginInteractive);
    EXPECT_EQ(url.value_or("?"), fc.url + "/login/abc");
    // Not registered yet: the new key waits for the user.
    EXPECT_TRUE(d2->GetPersist().PrivateNodeKey.IsZero());
    // WaitLoginURL sends the URL back as Followup. The fake accepts an empty key with a Followup,
    // and then the login completes with an empty URL.
    auto done = co_await d2->WaitLoginURL(fc.ctx, *url);
    EXPECT_EQ(done.value_or("?"), "");
  });
  ASSERT_EQ(fc.registrations.size(), 3u);
  EXPECT_EQ(fc.registrations[2].Followup, fc.url + "/login/abc");
  // The follow-up reuses the key from the interactive attempt, and that key is persisted only once
  // the follow-up succeeds.
  EXPECT_EQ(fc.registrations[2].NodeKey, fc.registrations[1].NodeKey);
  EXPECT_EQ(d2->GetPersist().PrivateNodeKey.Public(), fc.registrations[1].NodeKey);
  EXPECT_NE(first_key.Public(), fc.registrations[1].NodeKey);
  EXPECT_TRUE(fc.Logged("LoginInteractive -> regen=true"));
}

TEST(DirectRegister, ServerErrorsReachTheUserUnchanged) {
  FakeControl fc;
  // "wrong-key" reaches the fake's branch that sets RegisterResponse.Error. "slow-down" gets a 429
  // with "retry-after: 30".
  auto bad = fc.NewDirect("wrong-key");
  auto slow = fc.NewDirect("slow-down");
  fc.Run([&]() -> asio::awaitable<void> {
    auto r = co_await bad->TryLogin(fc.ctx, LoginDefault);
    EXPECT_EQ(r.error().Message(), "invalid pre-authorisation key");
    EXPECT_TRUE(IsUserVisible(r.error()));

    auto s = co_await slow->TryLogin(fc.ctx, LoginDefault);
    EXPECT_EQ(s.error().Message(), "node registration rate limited; will retry after 30s");
    EXPECT_EQ(RateLimitWait(s.error()), std::chrono::nanoseconds(30s));
    // The detail holds the trimmed response body "too many registrations" together with the 30s
    // wait parsed from the header.
    EXPECT_EQ(s.error().As<RateLimit>()->detail, "rate limited: too many registrations (retry after 30s)");
  });
  // A failed login leaves no node key behind.
  EXPECT_TRUE(bad->GetPersist().PrivateNodeKey.IsZero());
}

TEST(DirectRegister, LogoutSendsExpiry123AndClearsTheIdentity) {
  FakeControl fc;
  auto d = fc.NewDirect("good");
  fc.Run([&]() -> asio::awaitable<void> {
    (void)co_await d->TryLogin(fc.ctx, LoginDefault);
    // Logout succeeds because the fake accepts any request whose Expiry is unix 123. A second
    // logout has no key left to send, so registrations stays at 2.
    EXPECT_FALSE(co_await d->TryLogout(fc.ctx));
    auto again = co_await d->TryLogout(fc.ctx);
    EXPECT_EQ(again.Message(), "no nodekey to log out");
  });
  ASSERT_EQ(fc.registrations.size(), 2u);
  EXPECT_EQ(fc.registrations[1].Expiry.Unix(), 123);
  EXPECT_EQ(fc.registrations[1].NodeKey, fc.registrations[0].NodeKey);
  // After logout the whole Persist is back to its default value.
  EXPECT_EQ(d->GetPersist(), persist::Persist());
}

TEST(DirectRegister, MissingBackendLogIDFailsBeforeSending) {
  FakeControl fc;
  auto d = fc.NewDirect("good");
  lantcfg::Hostinfo hi;
  // SetHostinfo reports true only when the value changes, so setting the same empty Hostinfo twice
  // gives true and then false.
  EXPECT_TRUE(d->SetHostinfo(hi));
  EXPECT_FALSE(d->SetHostinfo(hi));
  fc.Run([&]() -> asio::awaitable<void> {
    auto r = co_await d->TryLogin(fc.ctx, LoginDefault);
    // The empty Hostinfo has no BackendLogID, so the login fails before any request reaches the
    // fake.
    EXPECT_EQ(r.error().Message(), "hostinfo: BackendLogID missing");
  });
  EXPECT_TRUE(fc.registrations.empty());
}

// Serves one canned HTTP answer per connection, for the key fetch.
struct CannedHTTP {
  // Set once the listener is open; Serve reads it through a raw pointer.
  std::unique_ptr<util::Listener> listener;
  // Accepts connections until Accept fails, which happens when the test closes the listener. Each
  // connection gets the whole answer whatever it asked for, after the request headers are read up
  // to the blank line, with read errors ignored.
  static asio::awaitable<void> Serve(util::Listener* l, std::string answer) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      std::string got;
      (void)co_await asio::async_read_until(**c, asio::dynamic_buffer(got), "\r\n\r\n",
                                                     asio::as_tuple(asio::use_awaitable));
      co_await asio::async_write(**c, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
      (*c)->Close().IgnoreError();
    }
  }
};

TEST(DirectKeyFetch, OldOrFailingServersAreRefused) {
  struct Case {
    std::string answer;
    std::string want;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 65\r\nConnection: close\r\n\r\n" + std::string(64, 'a') + "\n",
       "control server is too old; no noise key"},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", "fetch control key: 404 Not Found"},
  };
  for (const auto& c : cases) {
    FakeControl fc;
    CannedHTTP canned;
    fc.Run([&]() -> asio::awaitable<void> {
      // Port 0 lets the OS pick a free port. The listener is opened in its own Run so that its
      // address is known before the Direct is built.
      auto l = co_await util::ListenTCP(fc.io.get_executor(), "127.0.0.1:0");
      canned.listener = std::move(*l);
    });
    // Serve runs detached on the same io_context and makes progress during the next Run.
    asio::co_spawn(fc.io, CannedHTTP::Serve(canned.listener.get(), c.answer), asio::detached);
    auto d = fc.NewDirect("good", "http://" + canned.listener->Addr() + "/");
    fc.Run([&]() -> asio::awaitable<void> {
      auto r = co_await d->TryLogin(fc.ctx, LoginDefault);
      EXPECT_EQ(r.error().Message(), c.want);
    });
    // Closing the listener makes Accept fail, so Serve returns before the next case.
    canned.listener->Close().IgnoreError();
  }
}

TEST(ParseServerKeys, ReadsJSONOrBareHex) {
  auto k = key::NewMachine().Public();
  // The JSON form yields PublicKey from "publicKey"; the "legacyPublicKey" here is all zeros.
  auto json = ParseServerKeys(R"({"legacyPublicKey":"mkey:)" + std::string(64, '0') + R"(","publicKey":")" +
                              k.String() + "\"}");
  ASSERT_TRUE(json) << json.error().Message();
  EXPECT_EQ(json->PublicKey, k);
  // The bare hex form fills only LegacyPublicKey.
  auto hex = ParseServerKeys(std::string(64, 'b') + "\n");
  ASSERT_TRUE(hex);
  EXPECT_TRUE(hex->PublicKey.IsZero());
  EXPECT_FALSE(hex->LegacyPublicKey.IsZero());
  auto bad = ParseServerKeys("<html>");
  ASSERT_FALSE(bad);
  // Input that is neither JSON nor hex fails with both parse errors joined by a newline.
  EXPECT_THAT(bad.error().Message(), HasSubstr("\n"));  // both reasons
}

// Records what a map session would get.
struct RecordingSession : MapSessionHandler {
  // Points at the test's vector; each non-keep-alive response is appended there.
  std::vector<lantcfg::MapResponse>* got;
  MapSessionParams params;
  asio::awaitable<util::Error> HandleNonKeepAliveMapResponse(const util::Context&,
                                                             lantcfg::MapResponse response) override {
    if (response.Node) {
      lantcfg::UserProfile up;
      up.ID = response.Node->User;
      up.LoginName = "from-map@example.com";
      params.OnSelfNodeChanged(&*response.Node, &up);
    }
    got->push_back(std::move(response));
    co_return util::Error();
  }
};

TEST(DirectPoll, StreamsFramesSkippingKeepAlives) {
  FakeControl fc;
  lantcfg::MapResponse first;
  first.Node.emplace();
  first.Node->ID = 5;
  first.Node->StableID = "stable-5";
  first.Node->User = 7;
  first.Node->KeyExpiry = util::Time::FromUnix(2'000'000'000);
  first.PingRequest.emplace();  // answered once although sent twice
  first.PingRequest->URL = fc.url + "/ping/1";
  lantcfg::MapResponse second;
  second.Domain = "example.mesh";
  second.PingRequest = first.PingRequest;
  // Two framed keep-alives sit between the real messages. Direct consumes them itself, so the
  // session sees only 2 responses.
  const std::string keep_alive = FrameMapMessage(R"({"KeepAlive":true})");
  fc.map_frames = {FrameMapMessage(util::jsoncodec::Marshal(first)), keep_alive, keep_alive,
                   FrameMapMessage(util::jsoncodec::Marshal(second))};

  auto d = fc.NewDirect("good");
  std::vector<lantcfg::MapResponse> got;
  // Each poll calls the factory once with the params Direct built, and the session keeps them so
  // it can call OnSelfNodeChanged.
  NewMapSession factory = [&got](MapSessionParams params) {
    auto s = std::make_unique<RecordingSession>();
    s->got = &got;
    s->params = std::move(params);
    return s;
  };
  util::Error err;
  fc.Run([&]() -> asio::awaitable<void> {
    (void)co_await d->TryLogin(fc.ctx, LoginDefault);
    err = co_await d->PollNetMap(fc.ctx, factory);
  });
  // The fake server ends the stream after the frames.
  EXPECT_TRUE(err.Is(util::ErrEOF())) << err.Message();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Node->ID, 5);
  EXPECT_EQ(got[1].Domain, "example.mesh");
  ASSERT_EQ(fc.map_requests.size(), 1u);
  const auto& req = fc.map_requests[0];
  // A streaming poll with a session asks for peers, keep-alives and zstd compression.
  EXPECT_TRUE(req.Stream);
  EXPECT_TRUE(req.KeepAlive);
  EXPECT_FALSE(req.OmitPeers);
  EXPECT_EQ(req.Compress, "zstd");
  EXPECT_EQ(req.NodeKey, d->GetPersist().PrivateNodeKey.Public());
  // NodeID comes from the node's StableID, and Expiry from its KeyExpiry, both via
  // OnSelfNodeChanged.
  EXPECT_EQ(d->GetPersist().NodeID, "stable-5");
  EXPECT_EQ(d->GetPersist().UserProfile.LoginName, "from-map@example.com");
  EXPECT_EQ(d->Expiry(), util::Time::FromUnix(2'000'000'000));
  EXPECT_TRUE(fc.Logged("netmap: got keep-alive"));
}

TEST(DirectPoll, FirstMessageMustCarryTheNode) {
  FakeControl fc;
  // The only frame lacks Node, so HandleMessage fails before the session is called.
  fc.map_frames = {FrameMapMessage(R"({"Domain":"x"})")};
  auto d = fc.NewDirect("good");
  std::vector<lantcfg::MapResponse> got;
  util::Error err;
  fc.Run([&]() -> asio::awaitable<void> {
    (void)co_await d->TryLogin(fc.ctx, LoginDefault);
    err = co_await d->PollNetMap(fc.ctx, [&got](MapSessionParams params) {
      auto s = std::make_unique<RecordingSession>();
      s->got = &got;
      s->params = std::move(params);
      return s;
    });
  });
  EXPECT_EQ(err.Message(), "initial MapResponse lacked node");
  EXPECT_TRUE(got.empty());
}

TEST(DirectPoll, UpdateAsksForNoPeersAndNeedsAKey) {
  FakeControl fc;
  auto d = fc.NewDirect("good");
  fc.Run([&]() -> asio::awaitable<void> {
    (void)co_await d->TryLogin(fc.ctx, LoginDefault);
    lantcfg::Endpoint ep;
    ep.Addr = *util::netip::AddrPort::Parse("192.0.2.1:41641");
    ep.Type = lantcfg::EndpointType::STUN;
    // SetEndpoints reports true only on a change.
    EXPECT_TRUE(d->SetEndpoints({ep}));
    EXPECT_FALSE(d->SetEndpoints({ep}));
    // SendUpdate has no session, so it sends OmitPeers and no Stream, and it succeeds after
    // draining the body.
    EXPECT_FALSE(co_await d->SendUpdate(fc.ctx));
    EXPECT_FALSE(co_await d->TryLogout(fc.ctx));
    // After logout the node key is zero, so the second update fails before sending. That is why
    // map_requests stays at 1.
    EXPECT_EQ((co_await d->SendUpdate(fc.ctx)).Message(), "privateNodeKey is zero");
  });
  ASSERT_EQ(fc.map_requests.size(), 1u);
  EXPECT_TRUE(fc.map_requests[0].OmitPeers);
  EXPECT_FALSE(fc.map_requests[0].Stream);
  ASSERT_EQ(fc.map_requests[0].Endpoints.size(), 1u);
  EXPECT_EQ(fc.map_requests[0].EndpointTypes[0], lantcfg::EndpointType::STUN);
}

TEST(DirectDebug, SleepIsCappedAtFiveMinutesAndEndsWithTheContext) {
  FakeControl fc;
  auto d = fc.NewDirect("good");
  int exit_status = -1;
  // The hook records the exit status the debug message asks for.
  d->exit_for_tests = [&](int s) { exit_status = s; };
  fc.Run([&]() -> asio::awaitable<void> {
    // The context is cancelled before the message is handled, so the sleep ends at once with
    // ErrCanceled.
    auto ended = fc.ctx.WithCancel();
    ended.Cancel();
    lantcfg::Debug debug;
    // 900 seconds is 15m, and the log shows it capped to 5m.
    debug.SleepSeconds = 900;
    debug.Exit = 3;
    auto err = co_await d->HandleDebugMessage(ended, debug);
    EXPECT_TRUE(err.Is(util::ErrCanceled()));
  });
  EXPECT_EQ(exit_status, 3);
  EXPECT_TRUE(fc.Logged("sleeping for 5m0s, capped from server-requested 15m0s ..."));
}

TEST(C2NWire, ParsesRequestsAndWritesResponses) {
  auto req = ParseC2NRequest("POST /echo HTTP/1.1\r\nHost: x\r\nC2n-Handler-Timeout: 5s\r\nContent-Length: 2\r\n\r\nhi");
  ASSERT_TRUE(req) << req.error().Message();
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->target, "/echo");
  EXPECT_EQ(req->body, "hi");
  // The header was sent as "C2n-Handler-Timeout" and is found under its lower-case name.
  EXPECT_EQ(http2::HeaderValue(req->headers, "c2n-handler-timeout"), "5s");
  EXPECT_FALSE(ParseC2NRequest("garbage\r\n\r\n"));
  C2NResponse resp;
  resp.body = "ok";
  // A response left at defaults is written as 200 OK, with Content-Length taken from the body.
  EXPECT_EQ(C2NResponseWire(resp), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
}

}  // namespace
}  // namespace controlclient
