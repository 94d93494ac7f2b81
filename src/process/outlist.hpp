// outlist.hpp - kestd -l: the outbound listing and the health of each link
#pragma once

#include <cstdio>

// The forms of the listing.
struct list_options {
  bool verbose = false; // -v: one row per file
  bool json = false;    // -j: a JSON array, one object per node
  int warn_hours = 0;   // -w HOURS: a node whose last call failed, with callable traffic
                        // older than this, is a problem (0: not checked)
};

// list_outbound - scan the outbound without changing it and print one row per node with
// traffic (verbose: one row per file), with its link health; returns 0 when every node
// with traffic is callable, 3 when some traffic has no route or (warn_hours) a node has
// been failing longer than allowed.
int list_outbound(FILE* out, const list_options& opt);
