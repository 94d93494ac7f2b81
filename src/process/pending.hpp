// pending.hpp - entry points of the modules the start-up calls into.
#pragma once

struct node_info;

extern int sockfd;

void protocol(int sock, node_info* node);
[[noreturn]] void servmgr();
void clientmgr();
