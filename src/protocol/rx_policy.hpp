// rx_policy.hpp - which incoming files are refused, and which packets are not trusted
//
// rx_skip_rule     the first skip rule (skip_rules, `skipmask' lines among them) that
//                  refuses an offered file in a session of this kind
// pkt_origin       the origin address written in a packet's header (type 2, 2+ and 2.2)
// pkt_from_remote  whether a packet's origin is one of the remote's presented addresses
//                  (zone 0 in the header matches any zone)
//
// No logging here: the receiving side logs what it does with the answers.
#pragma once

#include <cstddef>
#include <optional>

#include "config/readcfg.hpp"
#include "ftn/ftnaddr.hpp"

constexpr size_t PKT_HEADER_SIZE = 58;

// rx_skip_rule - the rule that refuses this file (the pattern that matched in *pattern),
// or null.
const skip_rule* rx_skip_rule(const char* netname, long size, bool secure,
                              const std::string** pattern);

// pkt_origin - the origin of a packet header (zone, net, node, point; no domain), or none
// when the bytes are no type 2 packet header.
std::optional<ftnaddress> pkt_origin(const unsigned char* header, size_t len);

// pkt_from_remote - the origin matches one of fa[0..nfa).
bool pkt_from_remote(const ftnaddress& origin, const ftnaddress* fa, int nfa);
