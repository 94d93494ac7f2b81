// server.hpp - the server manager
#pragma once

#include <csignal>

extern int sockfd;                      // the listening socket, -1 when none
extern int tls_sockfd;                  // the one of tls-port, -1 when none
extern volatile sig_atomic_t n_servers; // session children believed running

[[noreturn]] void servmgr();
int checkcfg();
void close_listeners();
