// Immutable longest-prefix-match tables. A PrefixMap never changes once
// built, so a table published through an atomic pointer is read without a
// lock; a Builder starts from an existing table and copies only the paths it
// changes (path copying over a compressed binary trie), so one insert or
// delete costs the depth of the trie, not the size of the table.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "util/netip/netip.h"

namespace routemanager {

// Hashes for the unordered containers of this package and its users.
struct AddrHash {
  size_t operator()(const util::netip::Addr& a) const noexcept;
};
struct PrefixHash {
  size_t operator()(const util::netip::Prefix& p) const noexcept;
};

namespace detail {

// An address as 128 bits, most significant first; IPv4 in the top 32.
struct Bits128 {
  uint64_t hi = 0, lo = 0;
  friend bool operator==(const Bits128&, const Bits128&) = default;
};

Bits128 BitsOf(const util::netip::Addr& a);
util::netip::Addr AddrOf(const Bits128& b, bool is4);

inline bool BitAt(const Bits128& b, int i) {
  return i < 64 ? (b.hi >> (63 - i)) & 1 : (b.lo >> (127 - i)) & 1;
}

inline Bits128 MaskTo(const Bits128& b, int len) {
  Bits128 m;
  if (len >= 128) return b;
  if (len >= 64) {
    m.hi = b.hi;
    m.lo = len == 64 ? 0 : b.lo & (~uint64_t{0} << (128 - len));
  } else {
    m.hi = len == 0 ? 0 : b.hi & (~uint64_t{0} << (64 - len));
  }
  return m;
}

// The number of leading bits a and b share, at most `max`.
inline int CommonBits(const Bits128& a, const Bits128& b, int max) {
  uint64_t x = a.hi ^ b.hi;
  int n = x ? std::countl_zero(x) : 64 + (a.lo == b.lo ? 64 : std::countl_zero(a.lo ^ b.lo));
  return std::min(n, max);
}

uint64_t NewOwner();

}  // namespace detail

template <class V>
class PrefixMap {
  struct Node;
  using NodePtr = std::shared_ptr<Node>;

 public:
  class Builder;

  PrefixMap() = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The value stored for exactly `p` (host bits are ignored), or null.
  const V* Get(const util::netip::Prefix& p) const { return GetIn(RootFor(p.addr()), p); }

  // The value of the longest prefix containing `a`, or null.
  const V* Lookup(const util::netip::Addr& a) const {
    if (!a.IsValid()) return nullptr;
    const Node* n = RootFor(a).get();
    const detail::Bits128 k = detail::BitsOf(a);
    const int full = a.BitLen();
    const V* best = nullptr;
    while (n) {
      if (!(detail::MaskTo(k, n->len) == n->key)) break;
      if (n->has_value) best = &n->value;
      if (n->len >= full) break;
      n = n->child[detail::BitAt(k, n->len)].get();
    }
    return best;
  }

  // Calls f(prefix, value) for every entry: IPv4 before IPv6, then by
  // address, then shorter prefix first (the order of netip::Prefix).
  template <class F>
  void ForEach(F&& f) const {
    Walk(root4_.get(), true, f);
    Walk(root6_.get(), false, f);
  }

  std::vector<util::netip::Prefix> Prefixes() const {
    std::vector<util::netip::Prefix> out;
    out.reserve(size_);
    ForEach([&](const util::netip::Prefix& p, const V&) { out.push_back(p); });
    return out;
  }

  // Same entries with equal values. Tables that share structure compare in
  // the time of the parts that differ.
  friend bool operator==(const PrefixMap& a, const PrefixMap& b) {
    return a.size_ == b.size_ && Same(a.root4_.get(), b.root4_.get()) && Same(a.root6_.get(), b.root6_.get());
  }

 private:
  struct Node {
    detail::Bits128 key;  // masked to len
    int len = 0;
    bool has_value = false;
    V value{};
    NodePtr child[2];
    uint64_t owner = 0;  // the Builder that may still change it in place
  };

  const NodePtr& RootFor(const util::netip::Addr& a) const { return a.Is4() ? root4_ : root6_; }

  static const V* GetIn(const NodePtr& root, const util::netip::Prefix& p) {
    if (!p.IsValid()) return nullptr;
    const detail::Bits128 k = detail::MaskTo(detail::BitsOf(p.addr()), p.bits());
    const Node* n = root.get();
    while (n && n->len <= p.bits()) {
      if (!(detail::MaskTo(k, n->len) == n->key)) return nullptr;
      if (n->len == p.bits()) return n->has_value ? &n->value : nullptr;
      n = n->child[detail::BitAt(k, n->len)].get();
    }
    return nullptr;
  }

  template <class F>
  static void Walk(const Node* n, bool is4, F& f) {
    if (!n) return;
    if (n->has_value) f(util::netip::Prefix(detail::AddrOf(n->key, is4), n->len), n->value);
    Walk(n->child[0].get(), is4, f);
    Walk(n->child[1].get(), is4, f);
  }

  // The trie is canonical (a node without a value always has two children),
  // so equal contents mean equal shapes.
  static bool Same(const Node* a, const Node* b) {
    if (a == b) return true;
    if (!a || !b) return false;
    if (a->len != b->len || !(a->key == b->key) || a->has_value != b->has_value) return false;
    if (a->has_value && !(a->value == b->value)) return false;
    return Same(a->child[0].get(), b->child[0].get()) && Same(a->child[1].get(), b->child[1].get());
  }

  NodePtr root4_, root6_;
  size_t size_ = 0;
};

// Changes a copy of a table. Nodes the builder made itself are changed in
// place; nodes it shares with the base table are copied first, so the base
// and every other table built from it stay as they were.
template <class V>
class PrefixMap<V>::Builder {
 public:
  Builder() : owner_(detail::NewOwner()) {}
  explicit Builder(const PrefixMap& base)
      : root4_(base.root4_), root6_(base.root6_), size_(base.size_), owner_(detail::NewOwner()) {}
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  size_t size() const { return size_; }
  const V* Get(const util::netip::Prefix& p) const { return PrefixMap::GetIn(p.addr().Is4() ? root4_ : root6_, p); }

  // Sets the value of `p` (host bits are cleared); true when it was absent.
  bool Insert(const util::netip::Prefix& p, V value) {
    if (!p.IsValid()) return false;
    NodePtr& root = p.addr().Is4() ? root4_ : root6_;
    bool added = false;
    root = InsertAt(root, detail::MaskTo(detail::BitsOf(p.addr()), p.bits()), p.bits(), std::move(value), &added);
    if (added) ++size_;
    return added;
  }

  // Removes `p`; true when it was present.
  bool Delete(const util::netip::Prefix& p) {
    if (!p.IsValid()) return false;
    NodePtr& root = p.addr().Is4() ? root4_ : root6_;
    bool removed = false;
    NodePtr r = DeleteAt(root, detail::MaskTo(detail::BitsOf(p.addr()), p.bits()), p.bits(), &removed);
    if (removed) {
      root = std::move(r);
      --size_;
    }
    return removed;
  }

  // The finished table; the builder is left empty.
  PrefixMap Build() {
    PrefixMap m;
    m.root4_ = std::move(root4_);
    m.root6_ = std::move(root6_);
    m.size_ = size_;
    root4_.reset();
    root6_.reset();
    size_ = 0;
    owner_ = detail::NewOwner();
    return m;
  }

 private:
  NodePtr Writable(const NodePtr& n) {
    if (n->owner == owner_) return n;
    auto c = std::make_shared<Node>(*n);
    c->owner = owner_;
    return c;
  }

  NodePtr NewNode(const detail::Bits128& key, int len) {
    auto n = std::make_shared<Node>();
    n->key = key;
    n->len = len;
    n->owner = owner_;
    return n;
  }

  NodePtr InsertAt(const NodePtr& n, const detail::Bits128& k, int len, V&& v, bool* added) {
    if (!n) {
      auto leaf = NewNode(k, len);
      leaf->has_value = true;
      leaf->value = std::move(v);
      *added = true;
      return leaf;
    }
    const int c = detail::CommonBits(n->key, k, std::min(n->len, len));
    if (c == n->len && c == len) {
      NodePtr w = Writable(n);
      if (!w->has_value) *added = true;
      w->has_value = true;
      w->value = std::move(v);
      return w;
    }
    if (c == n->len) {
      const int b = detail::BitAt(k, n->len);
      NodePtr w = Writable(n);
      NodePtr child = InsertAt(w->child[b], k, len, std::move(v), added);
      w->child[b] = std::move(child);
      return w;
    }
    *added = true;
    auto leaf = NewNode(k, len);
    leaf->has_value = true;
    leaf->value = std::move(v);
    if (c == len) {  // the new prefix contains n
      leaf->child[detail::BitAt(n->key, len)] = n;
      return leaf;
    }
    auto fork = NewNode(detail::MaskTo(k, c), c);
    fork->child[detail::BitAt(k, c)] = std::move(leaf);
    fork->child[detail::BitAt(n->key, c)] = n;
    return fork;
  }

  NodePtr DeleteAt(const NodePtr& n, const detail::Bits128& k, int len, bool* removed) {
    if (!n || n->len > len || !(detail::MaskTo(k, n->len) == n->key)) return n;
    if (n->len == len) {
      if (!n->has_value) return n;
      *removed = true;
      if (n->child[0] && n->child[1]) {
        NodePtr w = Writable(n);
        w->has_value = false;
        w->value = V{};
        return w;
      }
      return n->child[0] ? n->child[0] : n->child[1];
    }
    const int b = detail::BitAt(k, n->len);
    NodePtr nc = DeleteAt(n->child[b], k, len, removed);
    if (!*removed) return n;
    if (!nc && !n->has_value) return n->child[1 - b];  // a fork with one side left is not needed
    NodePtr w = Writable(n);
    w->child[b] = std::move(nc);
    return w;
  }

  NodePtr root4_, root6_;
  size_t size_ = 0;
  uint64_t owner_;
};

// A set of prefixes: a PrefixMap without values.
struct Present {
  friend bool operator==(const Present&, const Present&) = default;
};
using PrefixSet = PrefixMap<Present>;

}  // namespace routemanager
