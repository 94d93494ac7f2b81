// client.hpp - the client manager and the calling side
#pragma once

#include <csignal>

struct node_info;

extern volatile sig_atomic_t n_clients; // calling children believed running

[[noreturn]] void clientmgr();
int call0(node_info* node);
