// The operator's side of a running control server, local only: the server
// listens on a loopback port of its own and writes that address, with a
// random token, to "admin.json" in its state directory, readable by the
// directory's owner alone; `brimfolio-control admin --state-dir DIR ...`
// reads it and asks the server, which answers only requests that carry the
// token.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/brimfolio-control/c2n.h"
#include "cmd/brimfolio-control/logstore.h"
#include "cmd/brimfolio-control/registry.h"
#include "cmd/brimfolio-control/server.h"

namespace controlserver {

inline constexpr char kAdminFile[] = "admin.json";
extern const char kAdminUsage[];

// A fresh random token.
std::string NewAdminToken();

// Answers "GET /admin/nodes" (the nodes as on the status page),
// "GET /admin/c2n?node=&method=&path=&body=" (a control-to-node request to a
// connected node, named by name or ID) and "GET /admin/logs?node=&from="
// (the node's collected log, all of it or what came after `from`, with the
// offset to ask from next in the "Log-Offset" header), and
// "POST /admin/remove?node=" (removes the node) for requests with `token`.
UpgradeHandler NewAdminHandler(std::shared_ptr<Registry> registry, std::shared_ptr<C2NBroker> broker,
                               std::shared_ptr<Logs> logs, std::string token);

// Writes the admin file (owner only) telling the admin command where to ask.
util::Error WriteAdminFile(const std::string& stateDir, const std::string& addr, const std::string& token);

// The admin command line; its exit status.
int RunAdmin(const std::vector<std::string>& args);

}  // namespace controlserver
