/*
 * Holds both sides of the control server's admin access. In the server, NewAdminHandler yields a
 * handler that answers the four /admin paths after checking a bearer token, returns false for any
 * other target so other handlers can take it, and closes every connection after one answer. The
 * running server records its address and token in the state directory with WriteAdminFile; the
 * command line side (RunAdmin) reads that file, builds the request target, sends one blocking
 * request through Ask and prints the result. `logs --follow` repeats its request, passing the
 * offset from each answer's Log-Offset header as the next `from`.
 */
#include "cmd/brimfolio-control/admin.h"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <openssl/crypto.h>

#include "cmd/brimfolio-control/startup.h"
#include "cmd/brimfolio-control/status.h"
#include "control/controlclient/httpclient.h"
#include "util/atomicfile/atomicfile.h"
#include "util/format.h"
#include "util/json.h"

namespace controlserver {

namespace http = boost::beast::http;

const char kAdminUsage[] =
    "Usage: brimfolio-control admin --state-dir DIR nodes\n"
    "       brimfolio-control admin --state-dir DIR c2n NODE METHOD PATH [BODY]\n"
    "       brimfolio-control admin --state-dir DIR logs NODE [--follow]\n"
    "       brimfolio-control admin --state-dir DIR remove NODE\n"
    "  Asks the control server running with the state directory DIR (as its owner):\n"
    "  nodes                        the registered nodes, as JSON\n"
    "  c2n NODE METHOD PATH [BODY]  sends an HTTP request to a connected node (by name or ID)\n"
    "                               and prints its answer's body; its status goes to standard error\n"
    "  logs NODE [--follow]         the log the node uploaded, one JSON record a line; with --follow,\n"
    "                               goes on printing new records until interrupted\n"
    "  remove NODE                  removes a node (by name or ID): it must register anew to come back\n";

namespace {

// The time a node's c2n handler gets.
constexpr std::chrono::seconds kC2NHandlerLimit{30};

// The admin answer header that tells `logs --follow` where to read on.
constexpr char kLogOffsetHeader[] = "Log-Offset";
// How often `logs --follow` asks for more.
constexpr auto kFollowInterval = std::chrono::seconds(1);

// Every answer sets Connection: close and closes the connection after writing; a failed write is
// not reported to the caller.
asio::awaitable<void> Respond(util::Conn& conn, http::status status, std::string_view type, std::string body,
                              const http2::Headers& headers = {}) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::server, "brimfolio-control");
  res.set(http::field::content_type, type);
  for (const auto& [name, value] : headers) res.set(name, value);
  res.body() = std::move(body);
  res.keep_alive(false);
  res.prepare_payload();
  co_await http::async_write(conn, res, asio::as_tuple(asio::use_awaitable));
  conn.Close().IgnoreError();
}

// Needs exactly "Bearer " plus the token; lengths are compared first and the bytes then with
// CRYPTO_memcmp, which takes the same time wherever they differ.
bool HasToken(const http2::Headers& headers, const std::string& token) {
  const std::string got = http2::HeaderValue(headers, "Authorization");
  const std::string want = "Bearer " + token;
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

// The first parameter with this name wins; a missing one gives "", the same as an empty value.
std::string Param(const boost::urls::url_view& url, std::string_view name) {
  for (auto p : url.params()) {
    if (p.key == name) return std::string(p.value);
  }
  return "";
}

// Returns false only for a target that does not parse or is not one of the four admin paths; every
// other case writes an answer and returns true.
asio::awaitable<bool> ServeAdmin(std::shared_ptr<Registry> registry, std::shared_ptr<C2NBroker> broker,
                                 std::shared_ptr<Logs> logs, std::string token, std::string method, std::string target, http2::Headers headers,
                                 std::unique_ptr<util::Conn>& conn) {
  auto url = boost::urls::parse_origin_form(target);
  if (!url) co_return false;
  const std::string path(url->path());
  if (path != "/admin/nodes" && path != "/admin/c2n" && path != "/admin/logs" && path != "/admin/remove") {
    co_return false;
  }
  // The token is checked before the method, so a request without the token gets 403 whatever its
  // method.
  if (!HasToken(headers, token)) {
    co_await Respond(*conn, http::status::forbidden, "text/plain", "wrong or missing admin token\n");
    co_return true;
  }
  // Only remove changes anything and must be POST; the other three must be GET.
  if (method != (path == "/admin/remove" ? "POST" : "GET")) {
    co_await Respond(*conn, http::status::method_not_allowed, "text/plain", "method not allowed\n");
    co_return true;
  }
  if (path == "/admin/nodes") {
    co_await Respond(*conn, http::status::ok, "application/json", StatusJSON(*registry) + "\n");
    co_return true;
  }
  const std::string name = Param(*url, "node");
  auto node = registry->FindNode(name);
  if (!node) {
    co_await Respond(*conn, http::status::not_found, "text/plain", util::Sprintf("no node %q\n", name));
    co_return true;
  }
  // A failed removal answers 500 and names the node.
  if (path == "/admin/remove") {
    if (util::Error err = co_await registry->Remove(node->id)) {
      co_await Respond(*conn, http::status::internal_server_error, "text/plain",
                       util::Sprintf("removing %s: %v\n", node->name, err));
      co_return true;
    }
    co_await Respond(*conn, http::status::ok, "text/plain", util::Sprintf("removed node %d (%s)\n", node->id, node->name));
    co_return true;
  }
  if (path == "/admin/logs") {
    // Without `from` the offset stays empty, and logs->Read chooses where to start.
    std::optional<uint64_t> from;
    if (const std::string f = Param(*url, "from"); !f.empty()) {
      uint64_t n = 0;
      const auto [ptr, ec] = std::from_chars(f.data(), f.data() + f.size(), n);
      // The whole value must be decimal digits: "12x" stops the parse before the x and "-1" fails,
      // both answering 400.
      if (ec != std::errc() || ptr != f.data() + f.size()) {
        co_await Respond(*conn, http::status::bad_request, "text/plain", util::Sprintf("bad offset %q\n", f));
        co_return true;
      }
      from = n;
    }
    auto chunk = co_await logs->Read(node->id, from);
    if (!chunk) {
      co_await Respond(*conn, http::status::internal_server_error, "text/plain",
                       util::Sprintf("reading the log of %s: %v\n", node->name, chunk.error()));
      co_return true;
    }
    // The offset after the returned text goes out as Log-Offset, for the next `logs --follow`
    // request.
    const http2::Headers offset{{std::string(kLogOffsetHeader), std::to_string(chunk->next)}};
    co_await Respond(*conn, http::status::ok, "application/x-ndjson", std::move(chunk->text), offset);
    co_return true;
  }
  // Relays the request to the node's machine, giving the broker a way to reach the node through a
  // registry ping; the node's answer is wrapped as JSON {"status","body"}, and a failure becomes
  // 502.
  auto answer = co_await broker->Ask(
      node->machine, [&](lantcfg::PingRequest ping) { return registry->SendPing(node->id, std::move(ping)); },
      Param(*url, "method"), Param(*url, "path"), Param(*url, "body"), kC2NHandlerLimit);
  if (!answer) {
    co_await Respond(*conn, http::status::bad_gateway, "text/plain",
                     util::Sprintf("node %s: %v\n", node->name, answer.error()));
    co_return true;
  }
  util::json::Writer w;
  w.BeginObject().Key("status").Int(answer->status).Key("body").String(answer->body).EndObject();
  co_await Respond(*conn, http::status::ok, "application/json", w.Take() + "\n");
  co_return true;
}

struct AdminFile {
  std::string addr, token;
};

// A missing or unreadable file means no server is running for this directory; both "addr" and
// "token" must be strings.
util::Result<AdminFile> ReadAdminFile(const std::string& stateDir) {
  const std::string path = (std::filesystem::path(stateDir) / kAdminFile).string();
  auto text = ReadTextFile(path);
  if (!text) return util::Errorf("no running control server found for %s: %v", stateDir, text.error());
  auto v = util::json::Parse(*text);
  if (!v || !v->is_object() || !v->as_object().contains("addr") || !v->as_object().contains("token") ||
      !v->as_object().at("addr").is_string() || !v->as_object().at("token").is_string()) {
    return util::Errorf("%s is not an admin file", path);
  }
  return AdminFile{std::string(v->as_object().at("addr").as_string()),
                   std::string(v->as_object().at("token").as_string())};
}

bool IsFollowFlag(const std::string& arg) { return arg == "--follow" || arg == "-follow" || arg == "-f"; }

// One request to the running server's admin door.
util::Result<controlclient::HttpResponse> Ask(const AdminFile& file, const std::string& target,
                                              const std::string& method = "GET") {
  // Runs its own io_context on the calling thread, so the call blocks until the request finishes.
  asio::io_context io(1);
  std::optional<util::Result<controlclient::HttpResponse>> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        controlclient::HttpClient client;
        util::Context ctx =
            util::Context::Background(io.get_executor()).WithTimeout(kC2NHandlerLimit + std::chrono::seconds(20));
        http2::Headers headers{{"Authorization", "Bearer " + file.token}};
        // Answers over 64 MiB are refused.
        got = co_await client.Do(ctx, method, "http://" + file.addr + target, "", std::move(headers), 64 << 20);
        ctx.Cancel();
      },
      asio::detached);
  io.run();
  // Reached only if the coroutine stored no result.
  if (!got) return util::Error::New("no answer");
  return std::move(*got);
}

int Fail(const std::string& message, int status) {
  std::fprintf(stderr, "brimfolio-control admin: %s\n", message.c_str());
  // Status 2 marks a usage error and prints the usage text; status 1 prints only the message.
  if (status == 2) std::fputs(kAdminUsage, stderr);
  return status;
}

// Prints the log of the first answer, and with `follow` whatever comes
// after it, until interrupted or the server goes away.
int PrintLogs(const AdminFile& file, const std::string& target, const controlclient::HttpResponse& first,
              bool follow) {
  // res points first at the caller's answer, then into next; the offset is copied out before next
  // is overwritten.
  const controlclient::HttpResponse* res = &first;
  std::optional<util::Result<controlclient::HttpResponse>> next;
  for (;;) {
    std::fwrite(res->body.data(), 1, res->body.size(), stdout);
    std::fflush(stdout);
    if (!follow) return 0;
    const std::string offset = http2::HeaderValue(res->headers, kLogOffsetHeader);
    std::this_thread::sleep_for(kFollowInterval);
    // target already carries "?node=...", so the offset is added with '&'; without a Log-Offset
    // header it sends "from=", which the server treats as no offset.
    next = Ask(file, target + "&from=" + offset);
    if (!*next) return Fail(util::Sprintf("asking the control server: %v", next->error()), 1);
    if ((*next)->status != 200)
      return Fail(util::Sprintf("the control server answered %s: %s", (*next)->StatusText(), (*next)->body), 1);
    res = &**next;
  }
}

}  // namespace

std::string NewAdminToken() { return RandomHex(32); }

// The handler copies the shared pointers and the token, so it stays usable after the caller's
// copies go.
UpgradeHandler NewAdminHandler(std::shared_ptr<Registry> registry, std::shared_ptr<C2NBroker> broker,
                               std::shared_ptr<Logs> logs, std::string token) {
  return [registry, broker, logs, token](const std::string& method, const std::string& target,
                                   const http2::Headers& headers,
                                   std::unique_ptr<util::Conn>& conn) -> asio::awaitable<bool> {
    return ServeAdmin(registry, broker, logs, token, method, target, headers, conn);
  };
}

util::Error WriteAdminFile(const std::string& stateDir, const std::string& addr, const std::string& token) {
  util::json::Writer w;
  w.BeginObject().Key("addr").String(addr).Key("token").String(token).EndObject();
  const std::string text = w.Take() + "\n";
  // Written atomically with mode 0600, so only the owner can read the token.
  return util::atomicfile::WriteFile((std::filesystem::path(stateDir) / kAdminFile).string(),
                               std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0600);
}

// Flags may appear anywhere among the arguments; a help flag anywhere prints the usage and exits 0
// at once.
int RunAdmin(const std::vector<std::string>& args) {
  std::string stateDir;
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-h" || args[i] == "--help" || args[i] == "-help") {
      std::fputs(kAdminUsage, stdout);
      return 0;
    }
    if (args[i] == "--state-dir" || args[i] == "-state-dir") {
      if (i + 1 >= args.size()) return Fail("flag -state-dir needs a value", 2);
      stateDir = args[++i];
    } else if (args[i].rfind("--state-dir=", 0) == 0) {
      // 12 is the length of "--state-dir=".
      stateDir = args[i].substr(12);
    } else {
      rest.push_back(args[i]);
    }
  }
  if (stateDir.empty()) return Fail("-state-dir is required", 2);
  if (rest.empty()) return Fail("a command is required", 2);
  std::string target;
  bool follow = false;
  // Each command needs an exact number of arguments: nodes none, c2n three or four, logs one plus
  // an optional follow flag, remove one; anything else is a usage error.
  if (rest[0] == "nodes" && rest.size() == 1) {
    target = "/admin/nodes";
  } else if (rest[0] == "c2n" && (rest.size() == 4 || rest.size() == 5)) {
    // Parameters appended this way are percent-encoded, so node names, paths or bodies holding '&'
    // or spaces arrive whole.
    boost::urls::url u("/admin/c2n");
    u.params().append({"node", rest[1]});
    u.params().append({"method", rest[2]});
    u.params().append({"path", rest[3]});
    if (rest.size() == 5) u.params().append({"body", rest[4]});
    target = std::string(u.buffer());
  } else if (rest[0] == "logs" && (rest.size() == 2 || (rest.size() == 3 && IsFollowFlag(rest[2])))) {
    follow = rest.size() == 3;
    boost::urls::url u("/admin/logs");
    u.params().append({"node", rest[1]});
    target = std::string(u.buffer());
  } else if (rest[0] == "remove" && rest.size() == 2) {
    boost::urls::url u("/admin/remove");
    u.params().append({"node", rest[1]});
    target = std::string(u.buffer());
  } else {
    return Fail(util::Sprintf("unknown command %q", rest[0]), 2);
  }
  auto file = ReadAdminFile(stateDir);
  if (!file) return Fail(file.error().Message(), 1);

  // POST only for remove, matching what ServeAdmin requires.
  auto got = Ask(*file, target, rest[0] == "remove" ? "POST" : "GET");
  if (!got) return Fail(util::Sprintf("asking the control server: %v", got.error()), 1);
  const auto& res = *got;
  if (res.status != 200) return Fail(util::Sprintf("the control server answered %s: %s", res.StatusText(), res.body), 1);
  if (rest[0] == "logs") return PrintLogs(*file, target, res, follow);
  if (rest[0] == "nodes" || rest[0] == "remove") {
    std::fwrite(res.body.data(), 1, res.body.size(), stdout);
    return 0;
  }
  auto v = util::json::Parse(res.body);
  if (!v || !v->is_object() || !v->as_object().contains("status") || !v->as_object().contains("body")) {
    return Fail("the control server's answer is malformed", 1);
  }
  const auto& o = v->as_object();
  // A non-integer status counts as 0, and a non-string body as empty.
  const int64_t status = o.at("status").is_int64() ? o.at("status").as_int64() : 0;
  const std::string body(o.at("body").is_string() ? o.at("body").as_string() : "");
  std::fprintf(stderr, "status %lld\n", static_cast<long long>(status));
  std::fwrite(body.data(), 1, body.size(), stdout);
  // The node's status decides the exit code: 204 gives 0 and 404 gives 1.
  return status / 100 == 2 ? 0 : 1;
}

}  // namespace controlserver
