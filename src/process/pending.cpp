// pending.cpp - roles whose modules are not in this build yet say so plainly.
#include "process/pending.hpp"

#include "util/tools.hpp"

int sockfd = -1;

void protocol(int, node_info*) { Log(0, "the session protocol is not available in this build yet"); }
void servmgr() {
  Log(0, "the server manager is not available in this build yet");
  for (;;) {
  }
}
void clientmgr() { Log(0, "the client manager is not available in this build yet"); }
