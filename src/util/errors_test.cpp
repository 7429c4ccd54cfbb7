/*
 * Checks Error identity, detail and code lookup through wrapped and joined chains, and Result
 * holding a value or an error.
 */
#include "util/errors.h"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

namespace util {
namespace {

// A detail type used only to test As<T>() through a chain.
struct HTTPStatus {
  int code;
};

TEST(Error, NilAndIdentity) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_EQ(nil.Message(), "<nil>");
  // Equal texts but separate New calls, so the two errors are distinct nodes.
  Error a = Error::New("x"), b = Error::New("x");
  EXPECT_FALSE(a.Is(b)) << "equal texts are not the same error";
  EXPECT_TRUE(nil.Is(Error()));
  EXPECT_FALSE(a.Is(Error()));
}

TEST(Error, ChainsDetailsAndJoins) {
  Error base = Error::WithDetail("status 404", HTTPStatus{404});
  // The detail sits two wraps deep; As searches down through the causes to find it.
  Error wrapped = Error::Wrap("fetch: status 404", Error::Wrap("inner", base));
  ASSERT_NE(wrapped.As<HTTPStatus>(), nullptr);
  EXPECT_EQ(wrapped.As<HTTPStatus>()->code, 404);
  EXPECT_EQ(Error::New("x").As<HTTPStatus>(), nullptr);

  Error coded = Error::Wrap("read: refused", Error::FromCode(boost::asio::error::connection_refused));
  EXPECT_EQ(coded.Code(), boost::asio::error::connection_refused);

  // The nil error is skipped, so the message has no leading newline.
  Error joined = Error::Join({Error(), ErrClosed(), Error::New("second")});
  EXPECT_EQ(joined.Message(), "use of closed network connection\nsecond");
  EXPECT_TRUE(joined.Is(ErrClosed()));
  // With every input nil, Join yields a nil error.
  EXPECT_FALSE(Error::Join({Error(), Error()}));
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 5;
  Result<int> bad = Error::New("boom");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 5);
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "boom");
  // bad holds no value, so the fallback is returned.
  EXPECT_EQ(bad.value_or(7), 7);
}

}  // namespace
}  // namespace util
