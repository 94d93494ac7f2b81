// pending.cpp - roles whose modules are not in this build yet say so plainly.
#include "process/pending.hpp"

#include "util/tools.hpp"

void protocol(int, node_info*) { Log(0, "the session protocol is not available in this build yet"); }
