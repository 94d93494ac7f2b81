// outlist.hpp - kestd -l: the outbound listing
#pragma once

#include <cstdio>

// list_outbound - scan the outbound without changing it and print one row per node with
// traffic (verbose: one row per file).
void list_outbound(FILE* out, bool verbose);
