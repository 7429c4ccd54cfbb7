/*
 * Runs host TCP on Boost.Asio, with errors worded as "op tcp address: call: text". Addresses pass
 * through resolve, which bypasses the resolver for a literal address with a numeric port.
 * ListenTCP opens an acceptor through openAcceptor and wraps it in TcpListener, whose Accept hands
 * out TcpConn objects. DialTCP tries each resolved endpoint in order under a child context whose
 * end stops the attempt. Listener and connection each keep a closed flag, so a second Close
 * reports ErrClosed instead of acting again.
 */
#include "util/hostnet.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <initializer_list>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/errc.hpp>

#include "util/format.h"
#include "util/hostport.h"
#include "util/sockopt.h"

namespace util {

namespace {

using tcp = asio::ip::tcp;

// The system's text for an error code, in the lower case that network error
// messages use ("connection refused", "address already in use").
// The words for the socket errors a user meets, the same on every platform:
// the system's own texts differ between platforms (and are missing under
// Wine), so these are written out, as the C library on Linux words them.
std::string_view socketErrorText(const boost::system::error_condition& cond) {
  // Only generic (errno-style) conditions are mapped; anything else falls back to the code's own
  // message in codeText.
  if (cond.category() != boost::system::generic_category()) return {};
  namespace errc = boost::system::errc;
  switch (static_cast<errc::errc_t>(cond.value())) {
    case errc::address_in_use: return "address already in use";
    case errc::address_not_available: return "cannot assign requested address";
    case errc::connection_refused: return "connection refused";
    case errc::connection_reset: return "connection reset by peer";
    case errc::connection_aborted: return "software caused connection abort";
    case errc::timed_out: return "connection timed out";
    case errc::network_unreachable: return "network is unreachable";
    case errc::host_unreachable: return "no route to host";
    case errc::network_down: return "network is down";
    case errc::permission_denied: return "permission denied";
    case errc::broken_pipe: return "broken pipe";
    case errc::too_many_files_open: return "too many open files";
    case errc::address_family_not_supported: return "address family not supported by protocol";
    default: return {};
  }
}

std::string codeText(const boost::system::error_code& ec) {
  // Resolver failures get fixed short words ahead of the system's message.
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) return "no such host";
  if (ec == asio::error::service_not_found) return "unknown port";
  // Going through default_error_condition lets a platform code, such as a Windows socket error,
  // find the same words as its errno.
  if (auto text = socketErrorText(ec.default_error_condition()); !text.empty()) return std::string(text);
  std::string text = ec.message();
  // Only the first letter is lowered, so "Connection refused" becomes "connection refused" after
  // the colon.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error opError(std::string_view op, std::string_view address, std::string_view syscall,
              const boost::system::error_code& ec) {
  std::string text(op);
  text += " tcp ";
  text += address;
  text += ": ";
  if (!syscall.empty()) {
    text += syscall;
    text += ": ";
  }
  text += codeText(ec);
  return Error::FromCode(ec, std::move(text));
}

// The endpoints for host and port: directly for an address literal with a
// numeric port, otherwise through the resolver (cancelled when ctx ends). An
// empty host with a numeric port gives no endpoints: every address.
asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve(const Context& ctx, const HostPort& hp,
                                                           std::string_view op) {
  boost::system::error_code ec;
  // A numeric port is checked here, so "99999" fails as "listen tcp: address 99999: invalid port"
  // before the system resolver can read it as a number.
  if (!IsServiceName(hp.port)) {
    auto port = ParsePort(hp.port);
    if (!port) co_return Errorf("%s tcp: %w", op, port.error());
    // ListenTCP takes this empty list to mean every address. DialTCP never gets here, because it
    // fills in an empty host first.
    if (hp.host.empty()) co_return std::vector<tcp::endpoint>{};
    auto addr = asio::ip::make_address(hp.host, ec);
    // A literal carrying a '%' zone is not used directly and goes on to the resolver.
    if (!ec && hp.host.find('%') == std::string::npos) co_return std::vector<tcp::endpoint>{{addr, *port}};
  }
  // Service names, host names and zoned literals reach this point.
  tcp::resolver resolver(ctx.executor());
  // Declared after the resolver, the registration is undone before the resolver is destroyed, so
  // the cancel never reaches a dead object.
  auto reg = ctx.OnDone([&resolver] { resolver.cancel(); });
  // With no host, passive asks for addresses to bind to, as for ":http".
  auto flags = hp.host.empty() ? tcp::resolver::passive : tcp::resolver::flags();
  // as_tuple hands the error back as a value instead of throwing it.
  auto [rec, results] =
      co_await resolver.async_resolve(hp.host, hp.port, flags, asio::as_tuple(asio::use_awaitable));
  if (rec) {
    // For example, port "http-nonsense" gives "dial tcp: lookup tcp/http-nonsense: unknown port".
    if (rec == asio::error::service_not_found)
      co_return Error::FromCode(rec, Sprintf("%s tcp: lookup tcp/%s: unknown port", op, hp.port));
    co_return Error::FromCode(rec, Sprintf("%s tcp: lookup %s: %s", op, hp.host, codeText(rec)));
  }
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  if (endpoints.empty())
    co_return Error::New(Sprintf("%s tcp: lookup %s: no such host", op, hp.host));
  co_return endpoints;
}

// A listening acceptor together with the address it reports. Close sets closed_ before it closes
// the acceptor. An Accept waiting at that moment completes with an abort, and the flag makes it
// report ErrClosed instead.
class TcpListener final : public Listener {
 public:
  TcpListener(tcp::acceptor acceptor, std::string addr) : acceptor_(std::move(acceptor)), addr_(std::move(addr)) {}

  asio::awaitable<Result<std::unique_ptr<Conn>>> Accept() override {
    if (closed_) co_return closedError("accept");
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    // Checked again after the wait, because a Close during it makes the accept end with operation
    // aborted.
    if (closed_) co_return closedError("accept");
    if (ec) co_return opError("accept", addr_, "", ec);
    co_return std::unique_ptr<Conn>(std::make_unique<TcpConn>(std::move(socket)));
  }

  Error Close() override {
    if (closed_) return closedError("close");
    closed_ = true;
    boost::system::error_code ec;
    // Errors from closing are dropped, and the listener counts as closed either way.
    acceptor_.close(ec);
    return {};
  }

  std::string Addr() const override { return addr_; }

 private:
  Error closedError(std::string_view op) const {
    return Errorf("%s tcp %s: %w", op, addr_, ErrClosed());
  }
  tcp::acceptor acceptor_;
  std::string addr_;
  bool closed_ = false;
};

}  // namespace

bool IsTemporaryAcceptError(const Error& err) {
  // A null error, or one wrapping ErrClosed, is never temporary.
  if (!err || err.Is(ErrClosed())) return false;
  // Compared as conditions, so that the platform's own codes and portable
  // errno values (generic category) mean the same.
  const boost::system::error_condition cond = err.Code().default_error_condition();
  // Only codes with a generic equivalent are compared against the list below.
  if (cond.category() != boost::system::generic_category()) return false;
  namespace errc = boost::system::errc;
  // Out of descriptors, buffers or memory, and errors of the queued
  // connection that Linux reports from accept.
  for (int code : std::initializer_list<int>{errc::too_many_files_open, errc::too_many_files_open_in_system, errc::no_buffer_space,
                   errc::not_enough_memory, errc::connection_aborted, errc::interrupted, errc::operation_not_permitted,
                   errc::network_down, errc::network_unreachable, errc::host_unreachable, errc::no_protocol_option,
                   errc::operation_not_supported, errc::protocol_error,
#ifdef ENONET
                   ENONET,
#endif
#ifdef EHOSTDOWN
                   EHOSTDOWN,
#endif
       }) {
    if (cond.value() == code) return true;
  }
  return false;
}

namespace {

// Opens, prepares, binds and listens in that order. Each failure is named after the call that
// failed (socket, setsockopt, bind, listen), and on an error the local acceptor is destroyed with
// the frame.
Result<tcp::acceptor> openAcceptor(asio::any_io_executor executor, const tcp::endpoint& endpoint,
                                   std::string_view address, bool dual_stack) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return opError("listen", address, "socket", ec);
  ec = PrepareListener(acceptor);
  if (ec) return opError("listen", address, "setsockopt", ec);
  // Turning v6_only off lets one IPv6 socket also accept IPv4 peers as mapped addresses.
  if (dual_stack) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return opError("listen", address, "bind", ec);
  // max_listen_connections asks the system for its largest backlog.
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return opError("listen", address, "listen", ec);
  return acceptor;
}

// A dial cut short by its context: "i/o timeout" at the deadline, else
// "operation was canceled"; either wraps the context's error.
Error endedError(std::string_view target, const Context& attempt) {
  Error cause = attempt.Err();
  bool expired = cause.Is(ErrDeadlineExceeded());
  return Error::Wrap(Sprintf("dial tcp %s: %s", target, expired ? "i/o timeout" : "operation was canceled"), cause);
}

}  // namespace

std::string EndpointString(const tcp::endpoint& endpoint) {
  // JoinHostPort adds the brackets, so ::1 with port 22 gives "[::1]:22".
  return JoinHostPort(endpoint.address().to_string(), std::to_string(endpoint.port()));
}

TcpConn::TcpConn(tcp::socket socket) : socket_(std::move(socket)) {
  boost::system::error_code ec;
  // Bytes go out as they are written, as callers of a stream expect; small
  // frames would otherwise wait for delayed acknowledgements.
  socket_.set_option(tcp::no_delay(true), ec);
  // Both addresses are read once, so error texts can still use them after the socket closes; a
  // failed lookup leaves that string empty.
  auto local = socket_.local_endpoint(ec);
  if (!ec) local_ = EndpointString(local);
  auto remote = socket_.remote_endpoint(ec);
  if (!ec) remote_ = EndpointString(remote);
}

void TcpConn::StartRead(asio::mutable_buffer buffer, Handler handler) {
  socket_.async_read_some(buffer, std::move(handler));
}

void TcpConn::StartWrite(asio::const_buffer buffer, Handler handler) {
  socket_.async_write_some(buffer, std::move(handler));
}

Error TcpConn::CloseWrite() {
  if (closed_) return Errorf("shutdown tcp %s->%s: %w", local_, remote_, ErrClosed());
  boost::system::error_code ec;
  // Only the sending side is shut down: the peer reads EOF and can still answer, and closed_ stays
  // false, so Close still works afterwards.
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec)
    return Error::FromCode(ec, Sprintf("shutdown tcp %s->%s: %s", local_, remote_, codeText(ec)));
  return {};
}

Error TcpConn::Close() {
  if (closed_) return Errorf("close tcp %s->%s: %w", local_, remote_, ErrClosed());
  closed_ = true;
  boost::system::error_code ec;
  // Close errors are dropped.
  socket_.close(ec);
  return {};
}

Error TcpConn::Abort() {
  if (closed_) return Errorf("close tcp %s->%s: %w", local_, remote_, ErrClosed());
  boost::system::error_code ec;
  // A zero linger makes the Close that follows send a reset and discard unsent data instead of the
  // usual closing handshake.
  socket_.set_option(asio::socket_base::linger(true, 0), ec);  // close sends a reset
  return Close();
}

asio::awaitable<Result<std::unique_ptr<Listener>>> ListenTCP(asio::any_io_executor executor,
                                                             std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) co_return Errorf("listen tcp %s: %w", address, hp.error());
  // Listening isn't bounded by a caller's context, so the lookup runs under a background one.
  auto endpoints = co_await resolve(Context::Background(executor), *hp, "listen");
  if (!endpoints) co_return endpoints.error();

  // Starts as an error so that one of the branches below can assign the result.
  Result<tcp::acceptor> acceptor = Error();
  if (endpoints->empty()) {
    // Every address: IPv6 with IPv4 mapped in, or IPv4 alone where the host has no IPv6.
    uint16_t port = ParsePort(hp->port).value_or(0);  // checked by resolve
    acceptor = openAcceptor(executor, tcp::endpoint(tcp::v6(), port), address, true);
    // Falls back to IPv4 when the IPv6 socket fails, for example on a host without IPv6. In that
    // case the IPv4 error is the one returned.
    if (!acceptor) acceptor = openAcceptor(executor, tcp::endpoint(tcp::v4(), port), address, false);
  } else {
    // Only the first resolved address is listened on.
    acceptor = openAcceptor(executor, endpoints->front(), address, false);
  }
  if (!acceptor) co_return acceptor.error();
  boost::system::error_code ec;
  auto bound = acceptor->local_endpoint(ec);
  std::string addr = ec ? std::string(address) : EndpointString(bound);
  co_return std::unique_ptr<Listener>(std::make_unique<TcpListener>(std::move(*acceptor), std::move(addr)));
}

// No resolution and no coroutine, so the caller learns at once whether the bind succeeded.
Result<std::unique_ptr<Listener>> ListenTCPEndpoint(asio::any_io_executor executor, const tcp::endpoint& endpoint) {
  const std::string address = EndpointString(endpoint);
  auto acceptor = openAcceptor(executor, endpoint, address, false);
  if (!acceptor) return acceptor.error();
  boost::system::error_code ec;
  auto bound = acceptor->local_endpoint(ec);
  return std::unique_ptr<Listener>(
      std::make_unique<TcpListener>(std::move(*acceptor), ec ? address : EndpointString(bound)));
}

asio::awaitable<Result<std::unique_ptr<Conn>>> DialTCP(Context ctx, std::string_view address,
                                                       Context::Clock::duration timeout, SocketControl control) {
  auto hp = SplitHostPort(address);
  if (!hp) co_return Errorf("dial tcp %s: %w", address, hp.error());
  if (hp->host.empty()) hp->host = "127.0.0.1";  // like ":80": this host
  // A child context, so the time-out or cancel ends only this attempt and not ctx. A zero or
  // negative timeout leaves ctx alone to bound it.
  Context attempt = timeout > Context::Clock::duration::zero() ? ctx.WithTimeout(timeout) : ctx.WithCancel();

  auto endpoints = co_await resolve(attempt, *hp, "dial");
  if (!endpoints) co_return endpoints.error();

  // The first failure is what the dial reports when every address fails; later failures are
  // dropped.
  Error first;
  for (const auto& endpoint : *endpoints) {
    std::string target = EndpointString(endpoint);
    // Checked before each address. Once the context has ended, an earlier address's error takes
    // precedence over the timeout or cancel text.
    if (attempt.Done()) co_return first ? first : endedError(target, attempt);
    tcp::socket socket(attempt.executor());
    // With a control, the socket is opened here so the control sees it open and unconnected;
    // without one, async_connect opens it.
    if (control) {
      boost::system::error_code ec;
      socket.open(endpoint.protocol(), ec);
      Error err = ec ? opError("dial", target, "socket", ec) : control(socket, endpoint);
      // Only the control's own error gets the dial prefix, because an open failure already has it
      // from opError.
      if (err && !ec) err = Errorf("dial tcp %s: %w", target, err);
      if (err) {
        if (!first) first = err;
        continue;
      }
    }
    // The scope ties the connect to the attempt context, so the context's end aborts the wait.
    CancelScope scope(attempt);
    auto [ec] = co_await socket.async_connect(endpoint, scope.token());
    if (!ec) co_return std::unique_ptr<Conn>(std::make_unique<TcpConn>(std::move(socket)));
    // An abort after the context has ended reads as a time-out or cancel; any other failure reads
    // as a connect error.
    Error err = ec == asio::error::operation_aborted && attempt.Done() ? endedError(target, attempt)
                                                                       : opError("dial", target, "connect", ec);
    if (!first) first = err;
  }
  co_return first;
}

}  // namespace util
