// server.hpp - the server manager
#pragma once

#include <csignal>
#include <string>
#include <vector>

#include "util/raii.hpp"

// The kinds of session a listening socket answers: plain, or inside TLS (tls-port).
enum class listen_kind { kestp, tls };

// listener - one listening socket; name is its port or address as the title shows it.
struct listener {
  UniqueFd fd;
  listen_kind kind;
  std::string name;
};
extern std::vector<listener> listeners; // empty when this process does not listen
extern volatile sig_atomic_t n_servers; // session children believed running

[[noreturn]] void servmgr();
int checkcfg();
void close_listeners(bool announce);
