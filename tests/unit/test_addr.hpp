// test_addr.hpp - addresses for the unit tests
//
// addr(text)           the address parsed from text (a failed parse is a test failure)
// addr(text, true)     the same, expanded as the configuration reader does (domain and
//                      zone filled in from the defaults)
// addr(z, n, f, p)     z:n/f.p@fidonet, without parsing
#pragma once

#include <gtest/gtest.h>

#include "ftn/ftnaddr.hpp"
#include "util/tools.hpp"

inline ftnaddress addr(const char* text, bool expand = false) {
  ftnaddress fa{};
  EXPECT_EQ(parse_ftnaddress(text, &fa), 1) << text;
  if (expand) exp_ftnaddress(&fa);
  return fa;
}

inline ftnaddress addr(int zone, int net, int node, int point = 0) {
  ftnaddress fa = ftnaddress_empty();
  strnzcpy(fa.domain, "fidonet", sizeof fa.domain);
  fa.zone = zone;
  fa.net = net;
  fa.node = node;
  fa.point = point;
  return fa;
}
