/*
 * Turns log uploads into stored records. Collect returns nullopt for targets outside "/c/", which
 * declines the request, and answers every other request itself. It checks in turn the method, the
 * two-part path, the collection name and the private ID, then finds the node by the ID's public
 * form. It unpacks a zstd body within kMaxLogBatch and splits the JSON array into one serialized
 * object per record. Finally it hands the records to Logs::Append, whose file work runs off the
 * loop.
 */
#include "cmd/brimfolio-control/logcollect.h"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "control/controlclient/map_stream.h"
#include "logpolicy/config.h"
#include "util/format.h"
#include "util/json.h"

namespace controlserver {

namespace {

PlainResponse Text(int status, std::string text) { return PlainResponse{status, std::move(text) + "\n", {}}; }

// The records of a batch, one line each; an error when the batch is not a
// JSON array of objects.
util::Result<std::vector<std::string>> Records(std::string_view json) {
  auto v = util::json::Parse(json);
  if (!v) return util::Errorf("invalid JSON: %v", v.error());
  if (!v->is_array()) return util::Error::New("a log batch must be a JSON array of objects");
  std::vector<std::string> out;
  for (const auto& r : v->as_array()) {
    if (!r.is_object()) return util::Error::New("a log batch must be a JSON array of objects");
    // Each record is serialized again from the parsed value, so it comes out as compact
    // single-line JSON whatever whitespace the client sent, as one-line-per-record storage needs.
    out.push_back(boost::json::serialize(r));
  }
  return out;
}

asio::awaitable<std::optional<PlainResponse>> Collect(std::shared_ptr<Registry> registry, std::shared_ptr<Logs> logs,
                                                      PlainRequest req) {
  auto url = boost::urls::parse_origin_form(req.target);
  if (!url) co_return std::nullopt;
  std::string_view path = url->encoded_path();
  if (!path.starts_with("/c/")) co_return std::nullopt;
  if (req.method != "POST") co_return Text(405, "method not allowed");
  path.remove_prefix(3);
  const size_t slash = path.find('/');
  // After "/c/" is removed, exactly one slash must remain: "node/ABC" passes, while "node" or
  // "node/ABC/x" gets 404.
  if (slash == std::string_view::npos || path.find('/', slash + 1) != std::string_view::npos)
    co_return Text(404, "not found");
  if (path.substr(0, slash) != logpolicy::kNodeCollection) co_return Text(404, "unknown log collection");
  auto priv = logpolicy::ParseID("logid.PrivateID", std::string(path.substr(slash + 1)));
  if (!priv) co_return Text(400, priv.error().Message());
  auto node = registry->NodeByLogID(logpolicy::PublicIDOf(*priv));
  if (!node) co_return Text(403, "unknown log ID");

  std::string json = req.body;
  const std::string encoding = http2::HeaderValue(req.headers, "Content-Encoding");
  if (encoding == "zstd") {
    auto plain = controlclient::DecompressZstd(req.body, kMaxLogBatch);
    if (!plain) {
      // Only the error text tells an oversized batch from corrupt data, so a 413 depends on the
      // decompressor's message containing "exceeds".
      const bool too_large = plain.error().Message().find("exceeds") != std::string::npos;
      co_return Text(too_large ? 413 : 400, plain.error().Message());
    }
    json = std::move(*plain);
  } else if (!encoding.empty() && encoding != "identity") {
    co_return Text(415, util::Sprintf("unsupported content encoding %q", encoding));
  }
  auto records = Records(json);
  if (!records) co_return Text(400, records.error().Message());
  if (auto err = co_await logs->Append(*node, std::move(*records))) co_return Text(500, "storing the log failed");
  co_return PlainResponse{200, "", {}};
}

}  // namespace

PlainHandler NewLogCollector(std::shared_ptr<Registry> registry, std::shared_ptr<Logs> logs) {
  return [registry, logs](const PlainRequest& req) { return Collect(registry, logs, req); };
}

}  // namespace controlserver
