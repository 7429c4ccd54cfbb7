// Admission of nodes to a relay apart from its control server: the signed
// question and answer, what either side refuses, and the relay's cache.
#include "cmd/brimfolio-control/relay/admission.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "testing/loop.h"
#include "util/time.h"

namespace controlserver::relay {
namespace {

// Only the relay and its control server share this secret; the test checks that it never shows in
// a request target or a log line.
const std::string kSecret = "a-shared-relay-secret";
// A fixed Unix time, so that the signed question and answer do not depend on the clock; the cases
// below shift it by a few seconds.
const int64_t kNow = 1'800'000'000;

TEST(AdmissionTest, SignedQuestionAndAnswer) {
  const key::NodePublic known = key::NewNode().Public(), stranger = key::NewNode().Public();
  auto registered = [&](const key::NodePublic& k) { return k == known; };
  // One registered key and one unregistered key: both get a 200 and a signed answer, and only the
  // answer's content says whether the node is admitted.
  for (const auto& [node, want] : {std::pair{known, true}, std::pair{stranger, false}}) {
    const std::string target = AdmitTarget(kSecret, node, kNow);
    EXPECT_EQ(target.find(kSecret), std::string::npos);
    // The question is answered five seconds after it was asked, which is inside the accepted
    // window; 61 seconds either way is outside it.
    const AdmitReply reply = AnswerAdmit(kSecret, target, kNow + 5, registered);
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto admitted = ReadAdmitReply(kSecret, node, kNow, reply.status, reply.body);
    ASSERT_TRUE(admitted) << admitted.error().Message();
    EXPECT_EQ(*admitted, want);
    // The answer is bound to the key and time it answers.
    EXPECT_FALSE(ReadAdmitReply(kSecret, node, kNow + 1, reply.status, reply.body));
    EXPECT_FALSE(ReadAdmitReply(kSecret, node == known ? stranger : known, kNow, reply.status, reply.body));
  }

  // The control server refuses questions it cannot trust.
  struct Case {
    const char* name;
    std::string target;
    int64_t now;
    int status;
  };
  const std::string good = AdmitTarget(kSecret, known, kNow);
  // Stale, future-dated, re-keyed and unsigned questions get 401, while a target whose key or time
  // cannot be read at all gets 400 instead.
  const Case cases[] = {
      {"other secret", AdmitTarget("another-relay-secret", known, kNow), kNow, 401},
      {"too old", good, kNow + 61, 401},
      {"from the future", good, kNow - 61, 401},
      {"another key under the mac", AdmitTarget(kSecret, key::NewNode().Public(), kNow).substr(0, 20) + good.substr(20),
       kNow, 401},
      {"no mac", std::string(kAdmitPath) + "?key=" + known.UntypedHexString() + "&time=" + std::to_string(kNow), kNow,
       401},
      {"bad key", std::string(kAdmitPath) + "?key=zz&time=1&mac=00", kNow, 400},
      {"bad time", std::string(kAdmitPath) + "?key=" + known.UntypedHexString() + "&time=soon&mac=00", kNow, 400},
  };
  for (const auto& c : cases) EXPECT_EQ(AnswerAdmit(kSecret, c.target, c.now, registered).status, c.status) << c.name;

  // The relay refuses answers it cannot trust.
  const AdmitReply refusal = AnswerAdmit(kSecret, AdmitTarget(kSecret, stranger, kNow), kNow, registered);
  // The first six characters of a genuine refusal's body are changed to "admit", so the text no
  // longer matches what was signed, and the relay must reject it rather than read it.
  std::string forged = refusal.body;
  forged.replace(0, 6, "admit");
  auto read = ReadAdmitReply(kSecret, stranger, kNow, 200, forged);
  EXPECT_EQ(read ? "read" : read.error().Message(), "control server's answer is not signed with the relay secret");
  // For a status other than 200, the error keeps only the first line of the body.
  read = ReadAdmitReply(kSecret, stranger, kNow, 401, "not signed\nmore");
  EXPECT_EQ(read ? "read" : read.error().Message(), "control server answered 401: not signed");
}

TEST(AdmissionTest, RelayAsksOnceAndFailsClosed) {
  const key::NodePublic known = key::NewNode().Public(), stranger = key::NewNode().Public();
  int asked = 0;
  bool reachable = true;
  std::string logs;
  // The ask function counts its calls and fails like a refused connection when reachable is
  // cleared; otherwise it answers as the control server would, using the current time, because the
  // Admission checks real time.
  Admission admission(
      kSecret,
      [&](std::string target) -> asio::awaitable<util::Result<AdmitReply>> {
        ++asked;
        if (!reachable) co_return util::Error::New("connection refused");
        co_return AnswerAdmit(kSecret, target, util::Time::Now().Unix(), [&](const key::NodePublic& k) { return k == known; });
      },
      util::Logf([&](std::string_view line) { logs.append(line).append("\n"); }));
  brimtest::RunLoop([&](asio::io_context&) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await admission.Allow(known));
    EXPECT_TRUE(co_await admission.Allow(known));
    EXPECT_EQ(asked, 1) << "an admission is kept for a while";
    EXPECT_FALSE(co_await admission.Allow(stranger));
    EXPECT_FALSE(co_await admission.Allow(stranger));
    EXPECT_EQ(asked, 2) << "a refusal is kept for a while";
    reachable = false;
    // A key never seen before cannot be checked while the server is unreachable, so it is refused
    // rather than let in.
    EXPECT_FALSE(co_await admission.Allow(key::NewNode().Public()));
    EXPECT_TRUE(co_await admission.Allow(known)) << "still known from before";
  });
  EXPECT_NE(logs.find("cannot ask the control server"), std::string::npos) << logs;
  // Log lines may explain a failure but must never carry the relay secret.
  EXPECT_EQ(logs.find(kSecret), std::string::npos) << logs;
}

}  // namespace
}  // namespace controlserver::relay
