// client.hpp - the client manager and the calling side
#pragma once

#include <csignal>

struct node_info;

extern volatile sig_atomic_t n_clients; // calling children believed running

// Exit statuses of a calling child in poll mode, which the manager tallies for its own.
constexpr int CALL_FAILED = 2; // no connection, or the session failed
constexpr int CALL_BUSY = 3;   // another process is calling or serving the node

[[noreturn]] void clientmgr();
int call0(node_info* node);
