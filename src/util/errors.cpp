/*
 * Implements Error's constructors and chain searches over immutable Nodes. Is and FindDetail
 * search each cause depth first in order, while Unwrap yields only the first cause.
 */
#include "util/errors.h"

namespace util {

Error Error::New(std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  return Error(std::move(n));
}

Error Error::Wrap(std::string message, Error cause) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  // A nil cause is not stored, so the result unwraps to nil.
  if (cause) n->causes.push_back(cause.node_);
  return Error(std::move(n));
}

Error Error::FromCode(const boost::system::error_code& ec, std::string message) {
  // An empty message takes the code's own text. The code is stored as an error_code detail, which
  // is what Code() looks up.
  if (message.empty()) message = ec.message();
  return WithDetail(std::move(message), ec);
}

// Nil errors are skipped, and a newline goes only between kept messages. For example, {nil,
// ErrClosed(), New("second")} gives "use of closed network connection\nsecond" with two causes.
Error Error::Join(const std::vector<Error>& errors) {
  auto n = std::make_shared<Node>();
  for (const auto& e : errors) {
    if (!e) continue;
    if (!n->causes.empty()) n->message += '\n';
    n->message += e.Message();
    n->causes.push_back(e.node_);
  }
  if (n->causes.empty()) return {};
  return Error(std::move(n));
}

Error Error::Unwrap() const {
  if (!node_ || node_->causes.empty()) return {};
  return Error(node_->causes.front());
}

bool Error::Is(const Error& target) const {
  // Two nils match; nil against non-nil never does.
  if (!node_ || !target.node_) return node_ == target.node_;
  if (node_ == target.node_) return true;
  for (const auto& c : node_->causes)
    if (Error(c).Is(target)) return true;
  return false;
}

const void* Error::FindDetail(const std::type_info& type) const {
  if (!node_) return nullptr;
  // The node's own detail is checked before its causes, so the outermost detail of a type wins.
  if (node_->detail_type && *node_->detail_type == type) return node_->detail.get();
  for (const auto& c : node_->causes)
    if (const void* d = Error(c).FindDetail(type)) return d;
  return nullptr;
}

boost::system::error_code Error::Code() const {
  const auto* ec = As<boost::system::error_code>();
  return ec ? *ec : boost::system::error_code{};
}

const Error& ErrClosed() {
  static const Error e = Error::New("use of closed network connection");
  return e;
}
const Error& ErrCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}
const Error& ErrDeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}
const Error& ErrEOF() {
  static const Error e = Error::New("EOF");
  return e;
}

}  // namespace util
