// rx_policy.cpp - skip rules and packet origins; see rx_policy.hpp
//
// Functions: rx_skip_rule, pkt_origin, pkt_from_remote.
//
// The packet header is 58 bytes of little-endian 16-bit words. All three kinds carry the
// originating node at 0, the net at 20, the zone at 34 and the packet version 2 at 18.
// A 2.2 header has the sub-version 2 at 16 and the point at 4. A 2+ header says so by its
// capability word at 44 (bit 0), repeated byte-swapped at 40: its zone is at 46 (the one
// at 34 serves where that is 0), its point at 50, and a point packet may name net -1 with
// the real net in the auxiliary net at 38.
#include "protocol/rx_policy.hpp"

#include "util/pmatch.hpp"

namespace {

unsigned word_at(const unsigned char* h, size_t off) {
  return static_cast<unsigned>(h[off]) | (static_cast<unsigned>(h[off + 1]) << 8);
}

// applies - the rule is for a session of this kind.
bool applies(const skip_rule& r, bool secure) {
  switch (r.kind) {
  case skip_kind::secure: return secure;
  case skip_kind::nonsecure: return !secure;
  case skip_kind::all: return true;
  }
  return false;
}

} // namespace

// rx_skip_rule - the rules in their order; the first that matches decides.
const skip_rule* rx_skip_rule(const char* netname, long size, bool secure,
                              const std::string** pattern) {
  for (const skip_rule& r : skip_rules) {
    if (!applies(r, secure) || static_cast<long long>(size) <= r.size) continue;
    for (const std::string& p : r.patterns) {
      if (pmatch(p.c_str(), netname)) {
        *pattern = &p;
        return &r;
      }
    }
  }
  return nullptr;
}

// pkt_origin - the origin address of a type 2, 2+ or 2.2 header.
std::optional<ftnaddress> pkt_origin(const unsigned char* h, size_t len) {
  if (len < PKT_HEADER_SIZE || word_at(h, 18) != 2) return std::nullopt;
  ftnaddress a = ftnaddress_empty();
  a.node = static_cast<int>(word_at(h, 0));
  a.net = static_cast<int>(word_at(h, 20));
  a.zone = static_cast<int>(word_at(h, 34));
  a.point = 0;
  const unsigned cap = word_at(h, 44);
  const unsigned cap_swapped = (static_cast<unsigned>(h[40]) << 8) | h[41];
  if (word_at(h, 16) == 2) { // 2.2
    a.point = static_cast<int>(word_at(h, 4));
  } else if ((cap & 1) && cap == cap_swapped) { // 2+
    if (unsigned zone = word_at(h, 46); zone != 0) a.zone = static_cast<int>(zone);
    a.point = static_cast<int>(word_at(h, 50));
    if (a.net == 0xffff && a.point != 0) a.net = static_cast<int>(word_at(h, 38));
  }
  return a;
}

// pkt_from_remote - zone 0 in a header stands for any zone; domains are not compared.
bool pkt_from_remote(const ftnaddress& origin, const ftnaddress* fa, int nfa) {
  for (int i = 0; i < nfa; ++i) {
    const ftnaddress& r = fa[i];
    if ((origin.zone == 0 || origin.zone == r.zone) && origin.net == r.net &&
        origin.node == r.node && origin.point == (r.point < 0 ? 0 : r.point))
      return true;
  }
  return false;
}
