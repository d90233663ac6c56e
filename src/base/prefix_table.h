#pragma once
// PrefixTable<V>: a longest-prefix-match table from IPv4 and IPv6 prefixes to values, for the
// per-packet lookups of allowed IPs, routes and filters.
//
//   PrefixTable<PeerRef> t;
//   t.Insert(MustParsePrefix("100.64.0.0/10"), peer);
//   if (const PeerRef* p = t.Lookup(dst)) ...
//
// Structure: one multibit trie per family with a stride of 8 bits (4 levels for IPv4, 16 for
// IPv6). A node keeps the prefixes that end within its octet in a complete binary tree of 511
// slots (slot 1 is the node's own /0, slots 256..511 the full octets), recorded in a bitmap,
// with the values in a dense array ordered by slot; its children likewise in a 256-bit bitmap
// and a dense array. A prefix alone below a node is kept as a leaf in the child slot instead of
// a chain of nodes (path compression), so memory stays proportional to the number of prefixes.
// A lookup walks down by octets and then, from the deepest node up, ANDs the node's prefix
// bitmap with the precomputed set of slots that contain the octet; the highest common bit is
// the longest match. Lookups allocate nothing.
//
// Prefixes are stored masked (1.2.3.4/24 is 1.2.3.0/24); invalid prefixes are ignored. An
// IPv4-mapped IPv6 address is looked up among the IPv6 prefixes; zones are ignored.
// Not synchronised: concurrent readers are fine, a writer needs exclusive access (the usual
// pattern is to build a new table and swap a shared pointer to it).

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/netip.h"

namespace nyx {

namespace prefix_table_detail {

// Whether the processor has a population count instruction (set at start-up).
extern const bool kHavePopcnt;

// Population count. The build does not assume a popcount instruction (std::popcount then
// calls into libgcc), so use it only where the processor has it, else count in registers.
inline unsigned PopCount(uint64_t x) {
#if defined(__POPCNT__)
  return static_cast<unsigned>(std::popcount(x));
#else
#if defined(__x86_64__) && defined(__GNUC__)
  if (kHavePopcnt) {
    uint64_t r;
    asm("popcntq %1, %0" : "=r"(r) : "r"(x));
    return static_cast<unsigned>(r);
  }
#endif
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
  return static_cast<unsigned>((x * 0x0101010101010101ull) >> 56);
#endif
}

// A bitmap of N words that also keeps, per word, the number of bits set in the words below,
// so that Rank costs one population count.
template <unsigned N>
struct RankBits {
  uint64_t w[N] = {};
  uint16_t below[N] = {};

  bool Test(unsigned i) const { return (w[i >> 6] >> (i & 63)) & 1; }
  void Set(unsigned i) {
    w[i >> 6] |= uint64_t{1} << (i & 63);
    for (unsigned k = (i >> 6) + 1; k < N; ++k) ++below[k];
  }
  void Clear(unsigned i) {
    w[i >> 6] &= ~(uint64_t{1} << (i & 63));
    for (unsigned k = (i >> 6) + 1; k < N; ++k) --below[k];
  }
  // Number of set bits below i.
  unsigned Rank(unsigned i) const {
    return below[i >> 6] + PopCount(w[i >> 6] & ((uint64_t{1} << (i & 63)) - 1));
  }
  unsigned Count() const { return below[N - 1] + PopCount(w[N - 1]); }
};

using Bits256 = RankBits<4>;
using Bits512 = RankBits<8>;

// For each octet o, the slots of the prefixes (within one node) that contain o: 256 + o and
// (256 + o) >> k for k = 1..8.
extern const std::array<std::array<uint64_t, 8>, 256> kAncestors;

// The longest slot of `p` that contains octet o, or 0. Only four words can hold such slots:
// 256 + o, 128 + o/2, 64..127 and 1..63.
inline unsigned LongestContaining(const Bits512& p, unsigned o) {
  const auto& a = kAncestors[o];
  unsigned k = 4 + (o >> 6);
  if (const uint64_t x = p.w[k] & a[k]) return k * 64 + 63 - std::countl_zero(x);
  k = 2 + (o >> 7);
  if (const uint64_t x = p.w[k] & a[k]) return k * 64 + 63 - std::countl_zero(x);
  if (const uint64_t x = p.w[1] & a[1]) return 64 + 63 - std::countl_zero(x);
  if (const uint64_t x = p.w[0] & a[0]) return 63 - std::countl_zero(x);
  return 0;
}

// The slot of the first `len` (0..8) bits of `octet`; and back.
inline unsigned SlotOf(unsigned octet, unsigned len) { return (1u << len) + (octet >> (8 - len)); }
inline unsigned SlotLen(unsigned slot) { return static_cast<unsigned>(std::bit_width(slot)) - 1; }
inline unsigned SlotOctet(unsigned slot) {
  const unsigned len = SlotLen(slot);
  return (slot - (1u << len)) << (8 - len);
}

// The node depth that holds a prefix of `bits`, and its length within that node (0..8).
inline int DepthOf(int bits) { return bits == 0 ? 0 : (bits - 1) / 8; }
inline unsigned LocalLen(int bits) { return static_cast<unsigned>(bits - 8 * DepthOf(bits)); }

// An address as bits: IPv6 in hi and lo, IPv4 in the low 32 bits of lo.
struct Key {
  uint64_t hi = 0;
  uint64_t lo = 0;
  friend bool operator==(const Key&, const Key&) = default;
};

inline Key KeyOf(const Addr& a) { return a.Is4() ? Key{0, a.V4()} : Key{a.Hi(), a.Lo()}; }

inline unsigned OctetAt(bool v4, const Key& k, int depth) {
  if (v4) return static_cast<unsigned>(k.lo >> (24 - 8 * depth)) & 0xff;
  return static_cast<unsigned>((depth < 8 ? k.hi : k.lo) >> (56 - 8 * (depth & 7))) & 0xff;
}

// The key with octet `depth` replaced.
inline Key WithOctet(bool v4, Key k, int depth, unsigned octet) {
  if (v4) {
    const int shift = 24 - 8 * depth;
    k.lo = (k.lo & ~(uint64_t{0xff} << shift)) | (uint64_t{octet} << shift);
    return k;
  }
  uint64_t& w = depth < 8 ? k.hi : k.lo;
  const int shift = 56 - 8 * (depth & 7);
  w = (w & ~(uint64_t{0xff} << shift)) | (uint64_t{octet} << shift);
  return k;
}

// Whether a and b agree in their first `bits` bits.
inline bool SameHead(bool v4, const Key& a, const Key& b, int bits) {
  if (bits == 0) return true;
  if (v4) return ((a.lo ^ b.lo) & 0xffffffff) >> (32 - bits) == 0;
  const uint64_t hi = a.hi ^ b.hi, lo = a.lo ^ b.lo;
  if (bits < 64) return (hi >> (64 - bits)) == 0;
  if (hi != 0) return false;
  return bits == 64 || (lo >> (128 - bits)) == 0;
}

// The key with every bit past the first `bits` cleared.
inline Key MaskKey(bool v4, Key k, int bits) {
  if (v4) {
    k.lo = bits == 0 ? 0 : k.lo & (0xffffffffull << (32 - bits)) & 0xffffffffull;
    return k;
  }
  if (bits < 64) {
    k.hi = bits == 0 ? 0 : k.hi & (~0ull << (64 - bits));
    k.lo = 0;
  } else if (bits < 128) {
    k.lo = bits == 64 ? 0 : k.lo & (~0ull << (128 - bits));
  }
  return k;
}

// The prefix of the first `bits` of k (masked).
Prefix PrefixOfKey(bool v4, const Key& k, int bits);

}  // namespace prefix_table_detail

template <class V>
class PrefixTable {
 public:
  PrefixTable() = default;
  PrefixTable(const PrefixTable& o)
      : root4_(o.root4_.Clone()), root6_(o.root6_.Clone()), size_(o.size_) {}
  PrefixTable& operator=(const PrefixTable& o) {
    if (this != &o) *this = PrefixTable(o);
    return *this;
  }
  // A moved-from table is empty.
  PrefixTable(PrefixTable&& o) noexcept
      : root4_(std::move(o.root4_)), root6_(std::move(o.root6_)), size_(o.size_) {
    o.Reset();
  }
  PrefixTable& operator=(PrefixTable&& o) noexcept {
    if (this != &o) {
      root4_ = std::move(o.root4_);
      root6_ = std::move(o.root6_);
      size_ = o.size_;
      o.Reset();
    }
    return *this;
  }

  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  void Clear() { Reset(); }

  // Sets the value of pfx (masked). True when the prefix was new; false when it replaced a
  // value or the prefix is invalid.
  bool Insert(const Prefix& pfx, V value);
  // Removes pfx (masked); false when it was not present.
  bool Delete(const Prefix& pfx);

  // The value stored for exactly this prefix (masked), or nullptr.
  const V* Get(const Prefix& pfx) const;
  V* Get(const Prefix& pfx) { return const_cast<V*>(std::as_const(*this).Get(pfx)); }

  // The value of the longest prefix that contains the address, or nullptr.
  const V* Lookup(const Addr& a) const {
    const Found m = Find(a);
    if (m.leaf != nullptr) return &m.leaf->value;
    if (m.node != nullptr) return &m.node->values[m.node->prefixes.Rank(m.slot)];
    return nullptr;
  }
  bool Contains(const Addr& a) const { return Lookup(a) != nullptr; }

  // The longest matching prefix and its value; value nullptr (and an invalid prefix) when none.
  struct Match {
    Prefix prefix;
    const V* value = nullptr;
  };
  Match LookupPrefix(const Addr& a) const;

  // Calls f(const Prefix&, const V&) for every entry: IPv4 before IPv6, by address, and a
  // prefix before the longer prefixes that start at its address. If f returns bool, false
  // stops the walk.
  template <class F>
  void ForEach(F&& f) const {
    if (Walk(root4_, true, 0, prefix_table_detail::Key{}, f)) {
      Walk(root6_, false, 0, prefix_table_detail::Key{}, f);
    }
  }

  // Every entry, in ForEach order.
  std::vector<std::pair<Prefix, V>> Entries() const {
    std::vector<std::pair<Prefix, V>> out;
    out.reserve(size_);
    ForEach([&](const Prefix& p, const V& v) { out.emplace_back(p, v); });
    return out;
  }

 private:
  using Key = prefix_table_detail::Key;

  struct Leaf {
    Key key;  // masked
    int bits;
    V value;
  };

  struct Node;

  // Owns either a Node or a Leaf; the low bit of the pointer tells which.
  class Child {
   public:
    explicit Child(Node* n) : p_(reinterpret_cast<uintptr_t>(n)) {}
    explicit Child(Leaf* l) : p_(reinterpret_cast<uintptr_t>(l) | 1) {}
    Child(Child&& o) noexcept : p_(std::exchange(o.p_, 0)) {}
    Child& operator=(Child&& o) noexcept {
      if (this != &o) {
        Reset();
        p_ = std::exchange(o.p_, 0);
      }
      return *this;
    }
    ~Child() { Reset(); }

    bool IsLeaf() const { return p_ & 1; }
    Node* node() const { return reinterpret_cast<Node*>(p_); }
    Leaf* leaf() const { return reinterpret_cast<Leaf*>(p_ & ~uintptr_t{1}); }
    Child Clone() const {
      return IsLeaf() ? Child(new Leaf(*leaf())) : Child(new Node(node()->Clone()));
    }
    // Gives up ownership of the leaf.
    std::unique_ptr<Leaf> ReleaseLeaf() {
      return std::unique_ptr<Leaf>(reinterpret_cast<Leaf*>(std::exchange(p_, 0) & ~uintptr_t{1}));
    }

   private:
    void Reset() {
      if (p_ == 0) return;
      if (IsLeaf()) {
        delete leaf();
      } else {
        delete node();
      }
      p_ = 0;
    }
    uintptr_t p_ = 0;
  };

  // What a descent needs shares the first cache line; the prefixes follow.
  struct alignas(64) Node {
    prefix_table_detail::Bits256 children;
    std::vector<Child> kids;  // by octet
    prefix_table_detail::Bits512 prefixes;
    std::vector<V> values;  // by slot

    Node Clone() const {
      Node n;
      n.children = children;
      n.prefixes = prefixes;
      n.values = values;
      n.kids.reserve(kids.size());
      for (const Child& c : kids) n.kids.push_back(c.Clone());
      return n;
    }
  };

  // The longest match: a leaf, or a node at `depth` and the slot in it; neither when none.
  struct Found {
    const Leaf* leaf = nullptr;
    const Node* node = nullptr;
    unsigned slot = 0;
    int depth = 0;
  };
  Found Find(const Addr& a) const {
    if (a.Is4()) return FindIn<true>(Key{0, a.V4()});
    if (a.Is6()) return FindIn<false>(Key{a.Hi(), a.Lo()});
    return {};
  }
  template <bool kV4>
  Found FindIn(const Key& key) const;

  // Inserts below n, which sits at `depth`; true when new.
  static bool InsertAt(Node* n, int depth, bool v4, const Key& key, int bits, V&& value);

  template <class F>
  static bool Visit(F& f, const Prefix& p, const V& v) {
    if constexpr (std::is_same_v<std::invoke_result_t<F&, const Prefix&, const V&>, bool>) {
      return f(p, v);
    } else {
      f(p, v);
      return true;
    }
  }

  template <class F>
  static bool Walk(const Node& n, bool v4, int depth, Key path, F& f);

  void Reset() {
    root4_ = Node();
    root6_ = Node();
    size_ = 0;
  }

  Node root4_;
  Node root6_;
  size_t size_ = 0;
};

// ---- implementation ----

template <class V>
template <bool kV4>
typename PrefixTable<V>::Found PrefixTable<V>::FindIn(const Key& key) const {
  using namespace prefix_table_detail;
  constexpr int kLevels = kV4 ? 4 : 16;
  const Node* stack[kLevels];
  int top = 0;
  const Node* n = kV4 ? &root4_ : &root6_;
  for (int depth = 0; depth < kLevels; ++depth) {
    stack[top++] = n;
    const unsigned oct = OctetAt(kV4, key, depth);
    if (!n->children.Test(oct)) break;
    const Child& c = n->kids[n->children.Rank(oct)];
    if (c.IsLeaf()) {
      // A leaf is longer than every prefix of the nodes above it.
      const Leaf* l = c.leaf();
      if (SameHead(kV4, l->key, key, l->bits)) return {l, nullptr, 0, 0};
      break;
    }
    n = c.node();
  }
  while (top > 0) {
    --top;
    const unsigned slot = LongestContaining(stack[top]->prefixes, OctetAt(kV4, key, top));
    if (slot != 0) return {nullptr, stack[top], slot, top};
  }
  return {};
}

template <class V>
typename PrefixTable<V>::Match PrefixTable<V>::LookupPrefix(const Addr& a) const {
  using namespace prefix_table_detail;
  const Found m = Find(a);
  const bool v4 = a.Is4();
  if (m.leaf != nullptr) return {PrefixOfKey(v4, m.leaf->key, m.leaf->bits), &m.leaf->value};
  if (m.node == nullptr) return {};
  const int bits = 8 * m.depth + static_cast<int>(SlotLen(m.slot));
  return {PrefixOfKey(v4, KeyOf(a), bits), &m.node->values[m.node->prefixes.Rank(m.slot)]};
}

template <class V>
bool PrefixTable<V>::InsertAt(Node* n, int depth, bool v4, const Key& key, int bits,
                              V&& value) {
  using namespace prefix_table_detail;
  const int pdepth = DepthOf(bits);
  for (;; ++depth) {
    const unsigned oct = OctetAt(v4, key, depth);
    if (depth == pdepth) {
      const unsigned slot = SlotOf(oct, LocalLen(bits));
      const unsigned r = n->prefixes.Rank(slot);
      if (n->prefixes.Test(slot)) {
        n->values[r] = std::move(value);
        return false;
      }
      n->values.insert(n->values.begin() + r, std::move(value));
      n->prefixes.Set(slot);
      return true;
    }
    const unsigned r = n->children.Rank(oct);
    if (!n->children.Test(oct)) {
      n->kids.insert(n->kids.begin() + r, Child(new Leaf{key, bits, std::move(value)}));
      n->children.Set(oct);
      return true;
    }
    Child& c = n->kids[r];
    if (!c.IsLeaf()) {
      n = c.node();
      continue;
    }
    if (c.leaf()->bits == bits && c.leaf()->key == key) {
      c.leaf()->value = std::move(value);
      return false;
    }
    // Push the leaf one level down into a new node, then carry on there.
    std::unique_ptr<Leaf> old = c.ReleaseLeaf();
    auto* fresh = new Node;
    c = Child(fresh);
    InsertAt(fresh, depth + 1, v4, old->key, old->bits, std::move(old->value));
    n = fresh;
  }
}

template <class V>
bool PrefixTable<V>::Insert(const Prefix& pfx, V value) {
  if (!pfx.IsValid()) return false;
  const Prefix m = pfx.Masked();
  const bool v4 = m.Addr().Is4();
  const bool added = InsertAt(v4 ? &root4_ : &root6_, 0, v4, prefix_table_detail::KeyOf(m.Addr()),
                              m.Bits(), std::move(value));
  if (added) ++size_;
  return added;
}

template <class V>
const V* PrefixTable<V>::Get(const Prefix& pfx) const {
  using namespace prefix_table_detail;
  if (!pfx.IsValid()) return nullptr;
  const Prefix m = pfx.Masked();
  const bool v4 = m.Addr().Is4();
  const Key key = KeyOf(m.Addr());
  const int bits = m.Bits();
  const int pdepth = DepthOf(bits);
  const Node* n = v4 ? &root4_ : &root6_;
  for (int depth = 0;; ++depth) {
    const unsigned oct = OctetAt(v4, key, depth);
    if (depth == pdepth) {
      const unsigned slot = SlotOf(oct, LocalLen(bits));
      return n->prefixes.Test(slot) ? &n->values[n->prefixes.Rank(slot)] : nullptr;
    }
    if (!n->children.Test(oct)) return nullptr;
    const Child& c = n->kids[n->children.Rank(oct)];
    if (c.IsLeaf()) {
      const Leaf* l = c.leaf();
      return l->bits == bits && l->key == key ? &l->value : nullptr;
    }
    n = c.node();
  }
}

template <class V>
bool PrefixTable<V>::Delete(const Prefix& pfx) {
  using namespace prefix_table_detail;
  if (!pfx.IsValid()) return false;
  const Prefix m = pfx.Masked();
  const bool v4 = m.Addr().Is4();
  const Key key = KeyOf(m.Addr());
  const int bits = m.Bits();
  const int pdepth = DepthOf(bits);
  Node* path[16];
  int depth = 0;
  Node* n = v4 ? &root4_ : &root6_;
  for (;; ++depth) {
    path[depth] = n;
    const unsigned oct = OctetAt(v4, key, depth);
    if (depth == pdepth) {
      const unsigned slot = SlotOf(oct, LocalLen(bits));
      if (!n->prefixes.Test(slot)) return false;
      n->values.erase(n->values.begin() + n->prefixes.Rank(slot));
      n->prefixes.Clear(slot);
      break;
    }
    if (!n->children.Test(oct)) return false;
    const unsigned r = n->children.Rank(oct);
    Child& c = n->kids[r];
    if (c.IsLeaf()) {
      if (c.leaf()->bits != bits || c.leaf()->key != key) return false;
      n->kids.erase(n->kids.begin() + r);
      n->children.Clear(oct);
      break;
    }
    n = c.node();
  }
  --size_;
  // Compact upwards: drop empty nodes, and turn a node left with a single entry back into a
  // leaf of its parent.
  for (; depth > 0; --depth) {
    Node* node = path[depth];
    Node* parent = path[depth - 1];
    const unsigned oct = OctetAt(v4, key, depth - 1);
    const unsigned r = parent->children.Rank(oct);
    const unsigned nprefixes = node->prefixes.Count();
    const size_t nkids = node->kids.size();
    if (nprefixes == 0 && nkids == 0) {
      parent->kids.erase(parent->kids.begin() + r);
      parent->children.Clear(oct);
    } else if (nprefixes == 0 && nkids == 1 && node->kids[0].IsLeaf()) {
      Child leaf = std::move(node->kids[0]);
      parent->kids[r] = std::move(leaf);  // frees node
    } else if (nprefixes == 1 && nkids == 0) {
      unsigned slot = 0;
      while (!node->prefixes.Test(slot)) ++slot;
      // The node's own octets are those of the deleted prefix above `depth`.
      const int lbits = 8 * depth + static_cast<int>(SlotLen(slot));
      const Key lkey = WithOctet(v4, key, depth, SlotOctet(slot));
      auto* leaf = new Leaf{MaskKey(v4, lkey, lbits), lbits, std::move(node->values[0])};
      parent->kids[r] = Child(leaf);  // frees node
    } else {
      break;
    }
  }
  return true;
}

template <class V>
template <class F>
bool PrefixTable<V>::Walk(const Node& n, bool v4, int depth, Key path, F& f) {
  using namespace prefix_table_detail;
  // Order the node's prefixes and children by (first octet, length); a child sorts after
  // every prefix of the node that starts at its octet.
  struct Item {
    uint16_t key;  // first octet << 4 | length (0..8 for prefixes, 9 for a child)
    uint16_t slot_or_octet;
  };
  std::vector<Item> items;
  items.reserve(n.values.size() + n.kids.size());
  for (unsigned k = 0; k < 8; ++k) {
    for (uint64_t w = n.prefixes.w[k]; w != 0; w &= w - 1) {
      const unsigned slot = k * 64 + static_cast<unsigned>(std::countr_zero(w));
      items.push_back({static_cast<uint16_t>(SlotOctet(slot) << 4 | SlotLen(slot)),
                       static_cast<uint16_t>(slot)});
    }
  }
  for (unsigned k = 0; k < 4; ++k) {
    for (uint64_t w = n.children.w[k]; w != 0; w &= w - 1) {
      const unsigned oct = k * 64 + static_cast<unsigned>(std::countr_zero(w));
      items.push_back({static_cast<uint16_t>(oct << 4 | 9), static_cast<uint16_t>(oct)});
    }
  }
  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return a.key < b.key; });
  for (const Item& it : items) {
    if ((it.key & 0xf) == 9) {
      const Child& c = n.kids[n.children.Rank(it.slot_or_octet)];
      if (c.IsLeaf()) {
        const Leaf* l = c.leaf();
        if (!Visit(f, PrefixOfKey(v4, l->key, l->bits), l->value)) return false;
      } else if (!Walk(*c.node(), v4, depth + 1, WithOctet(v4, path, depth, it.slot_or_octet),
                       f)) {
        return false;
      }
      continue;
    }
    const Prefix p = PrefixOfKey(v4, WithOctet(v4, path, depth, it.key >> 4),
                                 8 * depth + static_cast<int>(it.key & 0xf));
    if (!Visit(f, p, n.values[n.prefixes.Rank(it.slot_or_octet)])) return false;
  }
  return true;
}

}  // namespace nyx
