// addr_table.hpp - the open-addressing hash table of the node table and the nodelists
//
// addr_table<Slot>  slots in one array whose size is a power of two, linear probing,
//                   never more than half full, so a lookup is one or two probes of one
//                   array and never walks a chain of allocated nodes; entries are never
//                   removed one by one (clear forgets them all)
//
// What a slot holds and how its key is found is the caller's: each call takes a traits
// object with
//   bool   used(const Slot&)                 the slot holds an entry
//   bool   holds(const Slot&, const Key&)    the entry of a used slot has this key
//   size_t hash(const Key&)                  every bit of the key mixed into the low bits
//   size_t hash_of(const Slot&)              the hash of a used slot's key (for growing)
// so a slot may be the entry itself (the node table) or an index into the caller's own
// array (a nodelist, whose entries keep their key), and a table that moves with its owner
// holds no pointer back to it.
#pragma once

#include <cstddef>
#include <vector>

template <class Slot>
class addr_table {
public:
  // find - the slot holding key, or null.
  template <class Key, class Traits>
  Slot* find(const Key& key, const Traits& t) {
    if (slots_.empty()) return nullptr;
    Slot& s = probe(slots_, key, t);
    return t.used(s) ? &s : nullptr;
  }
  template <class Key, class Traits>
  const Slot* find(const Key& key, const Traits& t) const {
    return const_cast<addr_table*>(this)->find(key, t);
  }

  // place - the slot holding key, or the free slot where it goes, with room made for one
  // more entry first; a caller that fills a free slot calls added().
  template <class Key, class Traits>
  Slot& place(const Key& key, const Traits& t) {
    if ((used_ + 1) * 2 > slots_.size()) reserve(used_ + 1 > 32 ? used_ + 1 : 32, t);
    return probe(slots_, key, t);
  }
  void added() { ++used_; }

  // reserve - room for n entries at once (the table grows by doubling otherwise).
  template <class Traits>
  void reserve(size_t n, const Traits& t) {
    if (n * 2 <= slots_.size()) return;
    size_t size = slots_.empty() ? 64 : slots_.size();
    while (size < n * 2) size *= 2;
    std::vector<Slot> bigger(size);
    const size_t mask = size - 1;
    for (const Slot& s : slots_) {
      if (!t.used(s)) continue;
      size_t i = t.hash_of(s) & mask;
      while (t.used(bigger[i])) i = (i + 1) & mask;
      bigger[i] = s;
    }
    slots_.swap(bigger);
  }

  // prefetch - the first slot a lookup of key reads, on its way into the cache.
  template <class Key, class Traits>
  void prefetch(const Key& key, const Traits& t) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[t.hash(key) & (slots_.size() - 1)]);
  }

  size_t size() const { return used_; }
  void clear() {
    slots_.clear();
    used_ = 0;
  }

private:
  template <class Key, class Traits>
  static Slot& probe(std::vector<Slot>& table, const Key& key, const Traits& t) {
    const size_t mask = table.size() - 1;
    for (size_t i = t.hash(key) & mask;; i = (i + 1) & mask)
      if (!t.used(table[i]) || t.holds(table[i], key)) return table[i];
  }

  std::vector<Slot> slots_; // size a power of two, or empty
  size_t used_ = 0;
};
