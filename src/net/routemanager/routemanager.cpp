/*
 * Implements the route manager. Mutation only records staged operations, and RouteManager::Commit
 * replays them in order under mu_. Per-peer contribution lists (peers_) and their inverse index by
 * prefix (byPrefix_) are kept in step through exchangeContribs, which marks every touched prefix
 * dirty. applyDirty then recomputes just those prefixes on copies of the published tables, while
 * rebuildAll recomputes everything after a prefs or config change. desiredFor picks each prefix's
 * carrier by score and node ID and decides whether it needs an OS route. collectChanges compares
 * the allowed IPs that record captured before a peer's first change with those left afterwards.
 */
#include "net/routemanager/routemanager.h"

#include <algorithm>
#include <tuple>

#include "net/lxaddr/lxaddr.h"
#include "util/panic.h"

namespace routemanager {

namespace netip = util::netip;

namespace {

// applyUpsert and applyRemove move attrPeers_ by the change in this predicate.
bool Attributed(const peerView& v) { return v.Jailed || v.MasqAddr4.IsValid() || v.MasqAddr6.IsValid(); }

// How a prefix stands in the OS routes: separately (0), or folded into the
// CGNAT range (1) or the mesh ULA range (2) when there are many.
int classify(const Prefix& p) {
  // Anything wider than one address is routed on its own, even inside the two ranges; IsAggregate
  // keeps the ranges themselves off that per-prefix path.
  if (!p.IsSingleIP()) return 0;
  if (p.addr().Is4() && lxaddr::CGNATRange().Contains(p.addr())) return 1;
  if (p.addr().Is6() && lxaddr::MeshULARange().Contains(p.addr())) return 2;
  return 0;
}

// Allowed-IP order: IPv4 first, then shorter prefixes, then by address.
bool AllowedOrder(const Prefix& a, const Prefix& b) {
  return std::make_tuple(a.addr().Is6(), a.bits(), a.addr()) < std::make_tuple(b.addr().Is6(), b.bits(), b.addr());
}

// The ranges that the OS routes hold on behalf of single addresses.
bool IsAggregate(const Prefix& p) { return p == lxaddr::CGNATRange() || p == lxaddr::MeshULARange(); }

template <class B>
bool SetIn(B& builder, const Prefix& p, bool present) {
  // Returns the builder's own result; applyDirty ORs it into os_changed to decide whether to
  // publish.
  return present ? builder.Insert(p, Present{}) : builder.Delete(p);
}

}  // namespace

// Identity and data-plane attributes are copied even for expired or unreachable nodes, so a
// jailed, expired peer still counts in attrPeers_. Only the prefix lists stay empty.
peerView peerViewOf(const lantcfg::Node& n) {
  peerView v;
  v.ID = n.ID;
  v.Key = n.Key;
  v.Jailed = n.IsJailed;
  v.MasqAddr4 = n.SelfNodeV4MasqAddrForThisPeer;
  v.MasqAddr6 = n.SelfNodeV6MasqAddrForThisPeer;
  if (n.Expired) return v;
  // The node is skipped only when all three are absent; any one of them keeps its prefixes.
  if (n.DiscoKey.IsZero() && n.HomeZEZE == 0 && !n.IsWireGuardOnly) return v;
  for (const Prefix& p : n.AllowedIPs) {
    // A prefix is the peer's own when it is a single mesh address, even one missing from
    // Addresses, or when it appears verbatim in Addresses. Everything else is a route, gated by
    // prefs later.
    bool self = (p.IsSingleIP() && lxaddr::IsMeshIP(p.addr())) ||
                std::find(n.Addresses.begin(), n.Addresses.end(), p) != n.Addresses.end();
    (self ? v.SelfAddrs : v.Routes).push_back(p);
  }
  return v;
}

// ---- Mutation ----

Mutation::stagedOp& Mutation::Stage(opKind kind) {
  // Panics instead of staging, because Commit has already cleared ops_ and anything staged now
  // would never be applied.
  if (finished_) util::Panic("routemanager: use of finished Mutation");
  ops_.emplace_back();
  ops_.back().kind = kind;
  return ops_.back();
}

void Mutation::UpsertPeer(const lantcfg::Node& n) { Stage(opKind::upsert).peer = peerViewOf(n); }

void Mutation::RemovePeer(NodeID id) { Stage(opKind::remove).id = id; }

void Mutation::SetPrefs(const Prefs& p) { Stage(opKind::prefs).prefs = p; }

void Mutation::SetConfig(const LantnetConfig& c) { Stage(opKind::config).cfg = c; }

void Mutation::SetScore(NodeID id, const Prefix& p, int score) {
  stagedOp& op = Stage(opKind::score);
  op.id = id;
  op.pfx = p;
  op.score = score;
}

void Mutation::SetExtras(ExtrasMap extras) {
  // The map is moved into a shared const copy, so the staged op stays cheap to move; applyExtras
  // replaces extras_ from it wholesale.
  Stage(opKind::extras).extras = std::make_shared<const ExtrasMap>(std::move(extras));
}

// The mutation is marked finished before delegating; RouteManager::Commit then checks the
// generation and replays ops_.
CommitResult Mutation::Commit() {
  if (finished_) util::Panic("routemanager: use of finished Mutation");
  finished_ = true;
  return m_->Commit(*this);
}

// ---- RouteManager ----

RouteManager::RouteManager(util::Logf logf) : logf_(std::move(logf)) {
  outbound_.store(std::make_shared<const OutboundTable>());
  osRoutes_.store(std::make_shared<const PrefixSet>());
}

// The mutation remembers the generation at Begin; its Commit passes only if no other commit has
// advanced txGen_ in between.
Mutation RouteManager::Begin() { return Mutation(this, txGen_.load(std::memory_order_acquire)); }

std::optional<std::vector<Prefix>> RouteManager::PeerAllowedIPs(NodeID id) const {
  std::lock_guard lock(mu_);
  auto pfxs = peerAllowedIPsLocked(id);
  // An empty list is reported as nullopt, exactly as for an unknown peer, so callers cannot tell
  // the two apart.
  if (pfxs.empty()) return std::nullopt;
  return pfxs;
}

bool RouteManager::routeAllowed(NodeID id, const Prefix& p) const {
  // An exit route needs an exit node chosen and this exact peer; RouteAll alone never admits it,
  // and ExitNodeID 0 matches nobody.
  if (lxaddr::IsExitRoute(p)) return prefs_.ExitNodeID != 0 && prefs_.ExitNodeID == id;
  return prefs_.RouteAll;
}

bool RouteManager::contribAllowed(NodeID id, uint8_t bits, const Prefix& p) const {
  // Self addresses are always allowed, except IPv4 ones under DisableIPv4. Such an address that
  // also carries the route bit falls through to the route check.
  if ((bits & kContribSelf) && !(p.addr().Is4() && cfg_.DisableIPv4)) return true;
  // Without the route bit, only the extra bit can admit the prefix, and extras ignore prefs
  // entirely.
  if (!(bits & kContribRoute)) return (bits & kContribExtra) != 0;
  return routeAllowed(id, p);
}

// Same tests as contribAllowed minus the extras clause, so a prefix admitted only as an extra gets
// a carrier but no OS route.
bool RouteManager::contribWantsOS(NodeID id, uint8_t bits, const Prefix& p) const {
  if ((bits & kContribSelf) && !(p.addr().Is4() && cfg_.DisableIPv4)) return true;
  return (bits & kContribRoute) && routeAllowed(id, p);
}

int RouteManager::scoreOf(NodeID id, const Prefix& p) const {
  // Skips the lookup when no score has been set.
  if (scores_.empty()) return 0;
  auto it = scores_.find(scoreKey(id, p));
  return it == scores_.end() ? 0 : it->second;
}

std::pair<PeerRoutePtr, bool> RouteManager::desiredFor(const Prefix& p) const {
  auto it = byPrefix_.find(p);
  if (it == byPrefix_.end()) return {nullptr, false};
  bool found = false, want_os = false;
  NodeID best = 0;
  int best_score = 0;
  // Among allowed contributors, the highest score wins and a tie goes to the lower ID. For
  // example, peers 1 and 2 at score 0 give 1, and 2 at score 5 gives 2. want_os is ORed over all
  // allowed contributors, not only the winner.
  for (const auto& [id, bits] : it->second) {
    if (!contribAllowed(id, bits, p)) continue;
    want_os = want_os || contribWantsOS(id, bits, p);
    int score = scoreOf(id, p);
    if (!found || score > best_score || (score == best_score && id < best)) {
      found = true;
      best = id;
      best_score = score;
    }
  }
  if (!found) return {nullptr, false};
  // at() depends on byPrefix_ naming only IDs present in peers_; applyUpsert and applyRemove keep
  // the two in step through exchangeContribs.
  return {peers_.at(best).route, want_os};
}

std::vector<Prefix> RouteManager::peerAllowedIPsLocked(NodeID id) const {
  std::vector<Prefix> out;
  auto it = peers_.find(id);
  if (it == peers_.end()) return out;
  for (const auto& [p, bits] : it->second.contribs) {
    if (contribAllowed(id, bits, p)) out.push_back(p);
  }
  std::sort(out.begin(), out.end(), AllowedOrder);
  return out;
}

RouteManager::ContribList RouteManager::contribs(const peerView& v) const {
  ContribList out;
  auto add = [&](const Prefix& p, uint8_t bit) {
    if (!p.IsValid()) return;
    Prefix masked = p.Masked();
    if (masked != p) {
      logf_("routemanager: prefix %s from %s has non-address bits set; expected %s; skipping", p,
            v.Key.ShortString(), masked);
      return;
    }
    out.emplace_back(p, bit);
  };
  for (const Prefix& p : v.SelfAddrs) add(p, kContribSelf);
  for (const Prefix& p : v.Routes) add(p, kContribRoute);
  // Extras attach only to peers that contribute at least one valid prefix of their own, so expired
  // or unreachable peers get none.
  if (!out.empty()) {
    auto it = extras_.find(v.ID);
    if (it != extras_.end()) {
      for (const Prefix& p : it->second) add(p, kContribExtra);
    }
  }
  // Sort and fold duplicates into one entry per prefix.
  std::sort(out.begin(), out.end());
  // After sorting, entries for the same prefix are adjacent, so one pass ORs their bits. A prefix
  // listed both as a self address and as a route becomes one entry with bits 3.
  ContribList folded;
  folded.reserve(out.size());
  for (const auto& [p, bit] : out) {
    if (!folded.empty() && folded.back().first == p) {
      folded.back().second |= bit;
    } else {
      folded.emplace_back(p, bit);
    }
  }
  return folded;
}

void RouteManager::record(commitState& cs, NodeID id) {
  // Only the first call per peer in a commit captures state, so before always reflects the start
  // of the commit, not the result of earlier ops.
  if (cs.before.count(id)) return;
  peerBefore b;
  auto it = peers_.find(id);
  if (it != peers_.end()) {
    b.existed = true;
    b.key = it->second.view.Key;
    b.pfxs = peerAllowedIPsLocked(id);
  }
  cs.before.emplace(id, std::move(b));
}

void RouteManager::markDirty(commitState& cs, const Prefix& p) {
  // dirty keeps first-seen order for processing and counting; dirtySet only rejects duplicates.
  if (cs.dirtySet.insert(p).second) cs.dirty.push_back(p);
}

// Walks both sorted lists as in a merge. Prefixes only in old are withdrawn from byPrefix_,
// prefixes only in now are added, and shared prefixes are rewritten only when their bits differ.
// Each prefix touched this way is marked dirty; with all_dirty, unchanged shared prefixes are
// marked too, so their outbound entries pick up a new PeerRoute record.
void RouteManager::exchangeContribs(commitState& cs, NodeID id, const ContribList& old, const ContribList& now,
                                    bool all_dirty) {
  auto withdraw = [&](const Prefix& p) {
    auto it = byPrefix_.find(p);
    if (it == byPrefix_.end()) return;
    auto& cs_list = it->second;
    cs_list.erase(std::remove_if(cs_list.begin(), cs_list.end(), [&](const auto& c) { return c.first == id; }),
                  cs_list.end());
    // Empty entries are erased so byPrefix_ holds only contributed prefixes, which is all that
    // rebuildAll iterates.
    if (cs_list.empty()) byPrefix_.erase(it);
  };
  auto put = [&](const Prefix& p, uint8_t bits) {
    auto& list = byPrefix_[p];
    for (auto& c : list) {
      if (c.first == id) {
        c.second = bits;
        return;
      }
    }
    list.emplace_back(id, bits);
  };
  size_t i = 0, j = 0;
  while (i < old.size() || j < now.size()) {
    // Both lists must be sorted by prefix, as contribs() produces them; otherwise matching
    // prefixes would not meet in the same step.
    if (j == now.size() || (i < old.size() && old[i].first < now[j].first)) {
      withdraw(old[i].first);
      markDirty(cs, old[i].first);
      ++i;
    } else if (i == old.size() || now[j].first < old[i].first) {
      put(now[j].first, now[j].second);
      markDirty(cs, now[j].first);
      ++j;
    } else {
      if (old[i].second != now[j].second) {
        put(now[j].first, now[j].second);
        markDirty(cs, now[j].first);
      } else if (all_dirty) {
        markDirty(cs, now[j].first);
      }
      ++i;
      ++j;
    }
  }
}

void RouteManager::applyUpsert(commitState& cs, peerView v) {
  const NodeID id = v.ID;
  // record must run before peers_ changes, so that collectChanges sees the old key and allowed
  // IPs.
  record(cs, id);
  ++cs.result.Upserts;
  ContribList now = contribs(v);
  PeerRoute route{v.Key, v.Jailed, v.MasqAddr4, v.MasqAddr6};
  auto it = peers_.find(id);
  if (it == peers_.end()) {
    // A new peer has nothing to withdraw; every prefix it brings is marked dirty as it is added.
    exchangeContribs(cs, id, {}, now, false);
    if (Attributed(v)) attrPeers_.fetch_add(1, std::memory_order_acq_rel);
    peerState st{std::move(v), std::move(now), std::make_shared<const PeerRoute>(route)};
    peers_.emplace(id, std::move(st));
    return;
  }
  peerState& st = it->second;
  // A value comparison decides whether a new shared record is made. When one is, every prefix of
  // the peer is re-marked so the outbound table points at the new record.
  bool route_changed = !(*st.route == route);
  exchangeContribs(cs, id, st.contribs, now, route_changed);
  // The counter moves by the difference: becoming jailed adds 1, losing the last masquerade
  // address subtracts 1, and staying attributed adds 0.
  int64_t delta = int64_t{Attributed(v)} - int64_t{Attributed(st.view)};
  if (delta != 0) attrPeers_.fetch_add(delta, std::memory_order_acq_rel);
  st.view = std::move(v);
  st.contribs = std::move(now);
  if (route_changed) st.route = std::make_shared<const PeerRoute>(route);
}

void RouteManager::applyRemove(commitState& cs, NodeID id) {
  record(cs, id);
  auto it = peers_.find(id);
  // Unknown IDs are still recorded (existed stays false) but count nothing and report nothing.
  if (it == peers_.end()) return;
  ++cs.result.Removes;
  exchangeContribs(cs, id, it->second.contribs, {}, false);
  if (Attributed(it->second.view)) attrPeers_.fetch_sub(1, std::memory_order_acq_rel);
  peers_.erase(it);
  // Erases this peer's scores by walking forward from lower_bound while the ID matches, relying on
  // the map's (id, prefix) order.
  auto s = scores_.lower_bound(scoreKey(id, Prefix()));
  while (s != scores_.end() && s->first.first == id) s = scores_.erase(s);
}

void RouteManager::applyExtras(commitState& cs, const ExtrasMap& extras) {
  // Every peer that had extras, or is about to get them, is recorded before extras_ changes.
  for (const auto& [id, _] : extras_) record(cs, id);
  for (const auto& [id, _] : extras) record(cs, id);
  // Stands for a peer without extras, so a missing entry compares equal to an empty list.
  static const std::vector<Prefix> kNone;
  std::vector<NodeID> changed;
  for (const auto& [id, _] : extras_) {
    if (!extras.count(id)) changed.push_back(id);
  }
  for (const auto& [id, list] : extras) {
    auto it = extras_.find(id);
    // The two loops cover disjoint IDs (dropped versus present in the new map), so each changed ID
    // is listed once.
    if ((it == extras_.end() ? kNone : it->second) != list) changed.push_back(id);
  }
  for (NodeID id : changed) {
    auto e = extras.find(id);
    // Empty lists are not stored, since kNone already represents them.
    if (e == extras.end() || e->second.empty()) {
      extras_.erase(id);
    } else {
      extras_[id] = e->second;
    }
    auto p = peers_.find(id);
    // Extras for peers not yet known stay in extras_ and take effect when those peers are
    // upserted.
    if (p == peers_.end()) continue;
    ContribList now = contribs(p->second.view);
    exchangeContribs(cs, id, p->second.contribs, now, false);
    p->second.contribs = std::move(now);
  }
}

CommitResult RouteManager::Commit(Mutation& m) {
  // The compare-exchange advances txGen_ from the generation seen at Begin. A second mutation
  // begun at that same generation finds it already advanced and panics, and the check runs before
  // the lock is taken.
  uint64_t expected = m.gen_;
  if (!txGen_.compare_exchange_strong(expected, m.gen_ + 1, std::memory_order_acq_rel)) {
    util::Panic("routemanager: concurrent Begin/Commit detected: caller must serialize mutations");
  }
  std::lock_guard lock(mu_);
  commitState cs;
  cs.result.Gen = m.gen_ + 1;
  auto record_all = [&] {
    for (const auto& [id, _] : peers_) record(cs, id);
  };
  // Ops apply in staging order; for example, RemovePeer followed by UpsertPeer of the same ID
  // leaves the peer present.
  for (Mutation::stagedOp& op : m.ops_) {
    switch (op.kind) {
      case Mutation::opKind::upsert:
        applyUpsert(cs, std::move(op.peer));
        break;
      case Mutation::opKind::remove:
        applyRemove(cs, op.id);
        break;
      case Mutation::opKind::prefs:
        // Prefs and config affect every peer's allowed IPs, so all current peers are recorded and
        // a full rebuild is requested. Peers added later in the same commit are recorded by their
        // own ops.
        if (!(op.prefs == prefs_)) {
          record_all();
          prefs_ = op.prefs;
          cs.rebuild = true;
        }
        break;
      case Mutation::opKind::config:
        if (!(op.cfg == cfg_)) {
          record_all();
          cfg_ = op.cfg;
          cs.rebuild = true;
        }
        break;
      case Mutation::opKind::score: {
        scoreKey k(op.id, op.pfx);
        auto it = scores_.find(k);
        int cur = it == scores_.end() ? 0 : it->second;
        if (cur != op.score) {
          // A score of 0 means no entry. Reaching here with 0 implies cur was nonzero, so the
          // entry exists and erase removes it.
          if (op.score == 0) {
            scores_.erase(it);
          } else {
            scores_[k] = op.score;
          }
          markDirty(cs, op.pfx);
        }
        break;
      }
      case Mutation::opKind::extras:
        applyExtras(cs, *op.extras);
        break;
    }
  }
  // The staged ops are spent; upserted peer views were moved out of them.
  m.ops_.clear();
  // A rebuild recomputes every prefix, so the dirty list is not consulted, though DirtyPrefixes
  // still reports its size.
  if (cs.rebuild) {
    rebuildAll(cs);
  } else if (!cs.dirty.empty()) {
    applyDirty(cs);
  }
  cs.result.DirtyPrefixes = cs.dirty.size();
  cs.result.FullRebuild = cs.rebuild;
  collectChanges(cs);
  return std::move(cs.result);
}

void RouteManager::applyDirty(commitState& cs) {
  std::shared_ptr<const OutboundTable> cur_out = outbound_.load(std::memory_order_acquire);
  std::shared_ptr<const PrefixSet> cur_os = osRoutes_.load(std::memory_order_acquire);
  // The builders start from copies of the published tables and edit only dirty prefixes; readers
  // keep the old snapshots until the stores below.
  OutboundTable::Builder out(*cur_out);
  PrefixSet::Builder os(*cur_os);
  bool out_changed = false, os_changed = false;
  std::vector<Prefix> met;
  for (const Prefix& p : cs.dirty) {
    auto [carrier, want_os] = desiredFor(p);
    // With an exit node selected, exit routes keep an OS route even when no peer may carry them,
    // for example when the chosen exit node is absent from the map.
    if (prefs_.ExitNodeSelected && lxaddr::IsExitRoute(p)) want_os = true;
    const PeerRoutePtr* cur = out.Get(p);
    // Compares pointers, so the entry is replaced only when the carrier or its PeerRoute record
    // changed.
    if (carrier) {
      if (!cur || *cur != carrier) {
        out.Insert(p, carrier);
        out_changed = true;
      }
    } else if (cur) {
      out_changed |= out.Delete(p);
    }
    switch (classify(p)) {
      case 0:
        // The two ranges classify as 0 but are skipped here, because they are set after the loop
        // from their folded members.
        if (!IsAggregate(p)) os_changed |= SetIn(os, p, want_os);
        break;
      case 1:
        if (want_os) {
          cgnatPfxs_.insert(p);
        } else {
          cgnatPfxs_.erase(p);
        }
        // met collects the CGNAT addresses touched this round, so their individual routes can be
        // reconciled after the coarse decision below.
        met.push_back(p);
        break;
      case 2:
        if (want_os) {
          ulaPfxs_.insert(p);
        } else {
          ulaPfxs_.erase(p);
        }
        break;
    }
  }
  // The two ranges stand for their single addresses, and also when a peer
  // routes the whole range itself.
  os_changed |= SetIn(os, lxaddr::MeshULARange(), !ulaPfxs_.empty() || desiredFor(lxaddr::MeshULARange()).second);
  // With the default limit, 10000 addresses stay separate and the 10001st switches to the range.
  // With OneCGNAT the limit is 1, so two addresses already switch it.
  bool coarse = cgnatPfxs_.size() > cgnatLimit();
  if (coarse != coarseCGNAT_) {
    coarseCGNAT_ = coarse;
    // On a mode switch, every tracked address flips: removed when going coarse, re-added when
    // going fine.
    for (const Prefix& p : cgnatPfxs_) os_changed |= SetIn(os, p, !coarse);
  }
  os_changed |= SetIn(os, lxaddr::CGNATRange(), coarse || desiredFor(lxaddr::CGNATRange()).second);
  // The loop above only updated cgnatPfxs_ for these addresses. This sets their OS routes, and an
  // address dropped from cgnatPfxs_ is deleted in either mode.
  for (const Prefix& p : met) os_changed |= SetIn(os, p, !coarse && cgnatPfxs_.count(p));
  if (out_changed) {
    // A new immutable table is swapped in only on change; otherwise the old pointer stays, so
    // readers can detect change by comparing pointers.
    outbound_.store(std::make_shared<const OutboundTable>(out.Build()), std::memory_order_release);
    cs.result.OutboundChanged = true;
  }
  if (os_changed) {
    osRoutes_.store(std::make_shared<const PrefixSet>(os.Build()), std::memory_order_release);
    cs.result.OSRoutesChanged = true;
  }
}

void RouteManager::rebuildAll(commitState& cs) {
  // Starts from empty builders and recomputes from byPrefix_ and the current prefs alone,
  // including the CGNAT and ULA folding state.
  OutboundTable::Builder out;
  PrefixSet::Builder os;
  cgnatPfxs_.clear();
  ulaPfxs_.clear();
  for (const auto& [p, _] : byPrefix_) {
    auto [carrier, want_os] = desiredFor(p);
    if (carrier) out.Insert(p, carrier);
    if (!want_os) continue;
    switch (classify(p)) {
      case 0:
        os.Insert(p, Present{});
        break;
      case 1:
        cgnatPfxs_.insert(p);
        break;
      case 2:
        ulaPfxs_.insert(p);
        break;
    }
  }
  // A selected exit node puts AllIPv4 and AllIPv6 into the OS routes whether or not any peer
  // carries them.
  if (prefs_.ExitNodeSelected) {
    os.Insert(lxaddr::AllIPv4(), Present{});
    os.Insert(lxaddr::AllIPv6(), Present{});
  }
  if (!ulaPfxs_.empty()) os.Insert(lxaddr::MeshULARange(), Present{});
  coarseCGNAT_ = cgnatPfxs_.size() > cgnatLimit();
  if (coarseCGNAT_) {
    os.Insert(lxaddr::CGNATRange(), Present{});
  } else {
    for (const Prefix& p : cgnatPfxs_) os.Insert(p, Present{});
  }
  OutboundTable new_out = out.Build();
  // Compared by value, so an identical rebuild keeps the old snapshot and reports no change.
  if (!(new_out == *outbound_.load(std::memory_order_acquire))) {
    outbound_.store(std::make_shared<const OutboundTable>(std::move(new_out)), std::memory_order_release);
    cs.result.OutboundChanged = true;
  }
  PrefixSet new_os = os.Build();
  if (!(new_os == *osRoutes_.load(std::memory_order_acquire))) {
    osRoutes_.store(std::make_shared<const PrefixSet>(std::move(new_os)), std::memory_order_release);
    cs.result.OSRoutesChanged = true;
  }
}

void RouteManager::collectChanges(commitState& cs) {
  PeersWithRouteChanges& changes = cs.result.Changes;
  std::vector<std::pair<key::NodePublic, std::vector<Prefix>>> updates;
  // For each peer touched this commit: a vanished peer reports its old key with an empty list, and
  // a re-keyed peer reports the old key empty and the new key with its list. Otherwise, only a
  // different list is reported; a peer with nothing before and nothing now reports nothing.
  for (auto& [id, b] : cs.before) {
    auto it = peers_.find(id);
    if (it == peers_.end()) {
      // try_emplace keeps any existing entry and otherwise inserts an empty list.
      if (!b.pfxs.empty()) changes.try_emplace(b.key);
      continue;
    }
    const key::NodePublic& k = it->second.view.Key;
    std::vector<Prefix> now = peerAllowedIPsLocked(id);
    if (k != b.key) {
      if (!b.pfxs.empty()) changes.try_emplace(b.key);
      if (!now.empty()) updates.emplace_back(k, std::move(now));
    } else if (now != b.pfxs) {
      updates.emplace_back(k, std::move(now));
    }
  }
  // A key that one peer gave up and another took carries the new list.
  for (auto& [k, list] : updates) {
    // Updates are applied after all removals have been entered; an empty update never overwrites
    // an entry already present.
    auto it = changes.find(k);
    if (it == changes.end()) {
      changes.emplace(k, std::move(list));
    } else if (!list.empty()) {
      it->second = std::move(list);
    }
  }
}

}  // namespace routemanager
