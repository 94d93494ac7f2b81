// pending.cpp - roles whose modules are not in this build yet say so plainly.
#include "process/pending.hpp"

#include "util/tools.hpp"

int sockfd = -1;

int poll_node(const char* text) {
  Log(1, "cannot create a poll for %s: polls are not available in this build yet", text);
  return 0;
}
void bsy_init() {}
void BinLogInit() {}
void protocol(int, node_info*) { Log(0, "the session protocol is not available in this build yet"); }
void servmgr() {
  Log(0, "the server manager is not available in this build yet");
  for (;;) {
  }
}
void clientmgr() { Log(0, "the client manager is not available in this build yet"); }
