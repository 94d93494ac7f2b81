// addr_table_test.cpp - the open-addressing table under growth and under a hash that puts
// every key on the same slot (the probe sequence alone must then find each entry).
#include "config/addr_table.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

struct entry {
  uint64_t key = 0;
  int value = 0; // 0: free
};

template <bool Collide>
struct traits {
  static bool used(const entry& e) { return e.value != 0; }
  static bool holds(const entry& e, uint64_t k) { return e.key == k; }
  static size_t hash(uint64_t k) { return Collide ? 7 : static_cast<size_t>(k * 0x9e3779b97f4a7c15ull >> 7); }
  static size_t hash_of(const entry& e) { return hash(e.key); }
};

template <bool Collide>
void fill_and_find(size_t n) {
  addr_table<entry> t;
  traits<Collide> tr;
  for (uint64_t k = 1; k <= n; ++k) {
    entry& e = t.place(k * 1000003, tr);
    ASSERT_FALSE(tr.used(e)) << k;
    e = {k * 1000003, static_cast<int>(k)};
    t.added();
    // placing a key that is there gives its slot back, not a new one
    EXPECT_EQ(t.place(k * 1000003, tr).value, static_cast<int>(k));
  }
  EXPECT_EQ(t.size(), n);
  for (uint64_t k = 1; k <= n; ++k) {
    const entry* e = t.find(k * 1000003, tr);
    ASSERT_NE(e, nullptr) << k;
    EXPECT_EQ(e->value, static_cast<int>(k));
  }
  EXPECT_EQ(t.find(uint64_t{5}, tr), nullptr);
  t.clear();
  EXPECT_EQ(t.find(uint64_t{1000003}, tr), nullptr);
}

} // namespace

TEST(AddrTable, EveryEntryFoundThroughGrowthAndCollisions) {
  fill_and_find<false>(20000); // grown by doubling many times
  fill_and_find<true>(300);    // one probe sequence for all
}

TEST(AddrTable, ReserveKeepsTheEntries) {
  addr_table<entry> t;
  traits<false> tr;
  for (uint64_t k = 1; k <= 40; ++k) {
    t.place(k, tr) = {k, static_cast<int>(k)};
    t.added();
  }
  t.reserve(100000, tr);
  for (uint64_t k = 1; k <= 40; ++k) ASSERT_NE(t.find(k, tr), nullptr) << k;
}
