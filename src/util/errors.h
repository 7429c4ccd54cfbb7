// Errors as values: an Error is either nil or a shared, immutable chain of
// messages, each of which may wrap a cause (or several, for joined errors) and
// carry one typed detail. Identity matters: Is() compares chain links with a
// sentinel, so package-level sentinels are created once and shared.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <typeinfo>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

namespace util {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with its own identity.
  static Error New(std::string message);
  // An error whose text is `message` (which already contains the cause's
  // text where the caller wants it) and which unwraps to `cause`.
  static Error Wrap(std::string message, Error cause);
  // An error carrying a typed detail that As<T>() finds anywhere in a chain.
  template <class T>
  static Error WithDetail(std::string message, T detail, Error cause = {}) {
    auto n = std::make_shared<Node>();
    n->message = std::move(message);
    if (cause) n->causes.push_back(cause.node_);
    n->detail = std::make_shared<T>(std::move(detail));
    n->detail_type = &typeid(T);
    return Error(std::move(n));
  }
  // An error from a system error code; Code() finds it again.
  static Error FromCode(const boost::system::error_code& ec, std::string message = {});
  // All non-nil errors joined with newlines (nil when all are nil).
  static Error Join(const std::vector<Error>& errors);

  explicit operator bool() const { return node_ != nullptr; }
  bool IsNil() const { return node_ == nullptr; }
  // The text; "<nil>" for no error.
  std::string Message() const { return node_ ? node_->message : "<nil>"; }
  std::string String() const { return Message(); }

  // The first wrapped cause, or nil.
  Error Unwrap() const;
  // Whether this error or any error it wraps is `target` (by identity).
  bool Is(const Error& target) const;
  // The first detail of type T in the chain, or null.
  template <class T>
  const T* As() const {
    return static_cast<const T*>(FindDetail(typeid(T)));
  }
  // The first system error code in the chain, or a default (success) code.
  boost::system::error_code Code() const;

  // Says at the call site that this error is dropped on purpose (a close
  // during teardown, a best-effort send): an Error must not be dropped
  // silently.
  void IgnoreError() const {}

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string message;
    std::vector<std::shared_ptr<const Node>> causes;
    std::shared_ptr<const void> detail;
    const std::type_info* detail_type = nullptr;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  const void* FindDetail(const std::type_info& type) const;

  std::shared_ptr<const Node> node_;
};

// The sentinels shared by every package.
const Error& ErrClosed();            // "use of closed network connection"
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"
const Error& ErrEOF();               // "EOF"

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(implicit)
  Result(Error error) : error_(std::move(error)) {}  // NOLINT(implicit)

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T value_or(T other) const { return ok() ? *value_ : std::move(other); }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace util
