/*
 * Checks which calls to Reachability give a log line and what LastError holds after each. The main
 * test feeds control and relay errors in sequence and compares the full list of returned lines at
 * the end.
 */
#include "lxnet/reachability.h"

#include <gtest/gtest.h>

#include "control/controlclient/errors.h"
#include "net/tlsdial/tlsdial.h"
#include "util/format.h"

namespace lxnet {
namespace {

using Lines = std::vector<std::optional<std::string>>;

TEST(Reachability, EachChangeOfTheReasonGivesOneLine) {
  Reachability r;
  const util::Error refused =
      util::Error::New("fetch control key: dial tcp 127.0.0.1:41999: connect: connection refused");
  const util::Error tls = util::Errorf(
      "fetch control key: %w",
      util::Error::Wrap("tls: failed to verify certificate for \"c.test\": x509: certificate signed by unknown authority",
                        tlsdial::ErrCertificateNotVerified()));
  Lines got;
  got.push_back(r.Control(refused));
  // The reason text is identical, so Update stores the error but returns nullopt.
  got.push_back(r.Control(refused));  // the same reason again: nothing new
  EXPECT_EQ(r.LastError(), refused.Message());
  got.push_back(r.Control(tls));
  // A wrapped ErrCanceled still matches through Is, so it changes nothing and the TLS failure
  // stays the control side's reason.
  got.push_back(r.Control(util::Errorf("operation was canceled: %w", util::ErrCanceled())));  // says nothing
  got.push_back(r.Relay(900, util::Error::New("dial tcp 127.0.0.1:3: connect: connection refused")));
  EXPECT_EQ(r.LastError(), tls.Message()) << "the control server's error comes first";
  // The first success after a failure gives the recovery line; the second finds the side already
  // fine and returns nothing.
  got.push_back(r.Control({}));
  got.push_back(r.Control({}));
  EXPECT_EQ(r.LastError(), "dial tcp 127.0.0.1:3: connect: connection refused");
  got.push_back(r.Relay(900, {}));
  EXPECT_EQ(r.LastError(), "");
  // The recovery cleared the stored reason, so the same "refused" error is a new line again.
  got.push_back(r.Control(refused));  // lost again while running

  EXPECT_EQ(got, (Lines{
                     "control server unreachable: " + refused.Message(),
                     std::nullopt,
                     "TLS verification of the control server failed: " + tls.Message() +
                         " (to trust a private certificate authority, set SSL_CERT_FILE to a file with its "
                         "certificate)",
                     std::nullopt,
                     "home relay zeze-900 unreachable: dial tcp 127.0.0.1:3: connect: connection refused",
                     "control server reachable again",
                     std::nullopt,
                     "home relay zeze-900 reachable again",
                     "control server unreachable: " + refused.Message(),
                 }));
}

TEST(Reachability, RefusedLoginIsNamedAsSuch) {
  Reachability r;
  // A user-visible control error gets the "login refused" prefix, while LastError keeps the bare
  // error text.
  EXPECT_EQ(r.Control(controlclient::UserVisibleError("invalid key: not found")), "login refused: invalid key: not found");
  EXPECT_EQ(r.LastError(), "invalid key: not found");
}

TEST(Reachability, FineFromTheStartSaysNothing) {
  Reachability r;
  // Neither side had failed, so success produces no recovery line.
  EXPECT_EQ(r.Control({}), std::nullopt);
  EXPECT_EQ(r.Relay(1, {}), std::nullopt);
  EXPECT_EQ(r.LastError(), "");
}

}  // namespace
}  // namespace lxnet
