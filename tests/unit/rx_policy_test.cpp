// rx_policy_test.cpp - the origin read from the three kinds of packet header, and whose
// packet it is.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "protocol/rx_policy.hpp"

namespace {

// header - a 58-byte packet header with these 16-bit words set (offset, value).
std::vector<unsigned char> header(std::initializer_list<std::pair<size_t, unsigned>> words) {
  std::vector<unsigned char> h(PKT_HEADER_SIZE, 0);
  for (auto [off, v] : words) {
    h[off] = static_cast<unsigned char>(v & 0xff);
    h[off + 1] = static_cast<unsigned char>(v >> 8);
  }
  return h;
}

ftnaddress address(int zone, int net, int node, int point) {
  ftnaddress a = ftnaddress_empty();
  a.zone = zone;
  a.net = net;
  a.node = node;
  a.point = point;
  return a;
}

TEST(PacketOrigin, EachKindOfHeader) {
  struct Case {
    const char* what;
    std::vector<unsigned char> h;
    bool parsed;
    int zone, net, node, point;
  } cases[] = {
      {"type 2", header({{0, 2}, {18, 2}, {20, 5020}, {34, 2}}), true, 2, 5020, 2, 0},
      {"type 2 with zone 0", header({{0, 2}, {18, 2}, {20, 5020}}), true, 0, 5020, 2, 0},
      // 2+: zone and point of their own; capability word and its swapped copy agree
      {"2+", header({{0, 2}, {18, 2}, {20, 5020}, {34, 9}, {40, 0x0100}, {44, 1}, {46, 2},
                     {50, 7}}),
       true, 2, 5020, 2, 7},
      {"2+ point packet with net -1", header({{0, 2}, {18, 2}, {20, 0xffff}, {38, 5020},
                                              {40, 0x0100}, {44, 1}, {46, 2}, {50, 7}}),
       true, 2, 5020, 2, 7},
      // a capability word without its copy is no 2+ header: the fields of type 2 hold
      {"2+ not confirmed", header({{0, 2}, {18, 2}, {20, 5020}, {34, 2}, {44, 1}, {50, 7}}),
       true, 2, 5020, 2, 0},
      {"2.2", header({{0, 2}, {4, 3}, {16, 2}, {18, 2}, {20, 5020}, {34, 2}}), true, 2, 5020,
       2, 3},
      {"not version 2", header({{0, 2}, {18, 3}, {20, 5020}, {34, 2}}), false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto o = pkt_origin(c.h.data(), c.h.size());
    ASSERT_EQ(o.has_value(), c.parsed);
    if (!o) continue;
    EXPECT_EQ(o->zone, c.zone);
    EXPECT_EQ(o->net, c.net);
    EXPECT_EQ(o->node, c.node);
    EXPECT_EQ(o->point, c.point);
  }
  auto whole = header({{18, 2}});
  EXPECT_FALSE(pkt_origin(whole.data(), PKT_HEADER_SIZE - 1)); // too short for a header
}

TEST(PacketOrigin, MatchesOneOfTheRemotesAddresses) {
  const ftnaddress remote[] = {address(2, 5020, 2, 0), address(2, 5020, 2, 7)};
  struct Case {
    ftnaddress origin;
    bool from_remote;
  } cases[] = {
      {address(2, 5020, 2, 0), true},  {address(0, 5020, 2, 0), true}, // zone 0: any zone
      {address(2, 5020, 2, 7), true},  {address(1, 5020, 2, 0), false},
      {address(2, 5020, 3, 0), false}, {address(2, 5020, 2, 8), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pkt_from_remote(c.origin, remote, 2), c.from_remote)
        << c.origin.zone << ":" << c.origin.net << "/" << c.origin.node << "." << c.origin.point;
}

} // namespace
