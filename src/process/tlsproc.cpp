// tlsproc.cpp - the TLS contexts of this process tree and the handshakes of its sessions
//
// The contexts are made once at start and inherited by every child, so a certificate
// that cannot be read stops the start, not a session. A handshake runs in the session's
// child, on the non-blocking socket: a call's within `timeout' seconds in all, an answer's
// within what the server manager gives it.
#include "process/tlsproc.hpp"

#include <sys/socket.h>

#include <string>

#include "config/ftnnode.hpp"
#include "config/settings.hpp"
#include "net/iptools.hpp"
#include "net/tls.hpp"
#include "outbound/ftnq.hpp"
#include "protocol/transport.hpp"
#include "util/tools.hpp"

namespace {

TlsContext server_ctx;
TlsContext client_ctx;

// finish - the transport of a finished handshake, or the failure logged (why: its reason).
std::unique_ptr<transport> finish(std::unique_ptr<TlsConn> conn, const char* peer,
                                  int seconds, std::string* why) {
  if (*conn && conn->handshake(seconds)) return std::make_unique<tls_transport>(std::move(conn));
  *why = conn->why();
  Log(1, "TLS handshake with %s failed: %s", peer, why->c_str());
  return nullptr;
}

} // namespace

// tls_setup - the contexts this process and its children need.
void tls_setup(bool serving, bool calling) {
  std::string why;
  if (serving && tls_port) {
    server_ctx = TlsContext::server(tls_cert, tls_key, tls_ciphers, &why);
    if (!server_ctx) Log(0, "%s", why.c_str());
  }
  if (calling) {
    client_ctx = TlsContext::client(tls_ciphers, tls_verify != 0, &why);
    if (!client_ctx) Log(0, "%s", why.c_str());
  }
}

// tls_check - the contexts tls_setup would make, for a check of the configuration.
int tls_check() {
  int problems = 0;
  std::string why;
  if (tls_port && !TlsContext::server(tls_cert, tls_key, tls_ciphers, &why)) {
    log_write(0, "%s", why.c_str());
    ++problems;
  }
  if (!TlsContext::client(tls_ciphers, tls_verify != 0, &why)) {
    log_write(0, "%s", why.c_str());
    ++problems;
  }
  return problems;
}

// tls_answer - the answering side's handshake on an accepted connection.
std::unique_ptr<transport> tls_answer(int fd, const char* peer, int seconds) {
  setsockopts(fd);
  std::string why;
  return finish(std::make_unique<TlsConn>(server_ctx, fd, true), peer, seconds, &why);
}

// tls_call - the calling side's handshake with the host dialled.
std::unique_ptr<transport> tls_call(int fd, node_info* node, const char* host) {
  if (!client_ctx) tls_setup(false, true);
  setsockopts(fd);
  std::string why;
  auto io = finish(std::make_unique<TlsConn>(client_ctx, fd, false, host, node->tls_pin), host,
                   nettimeout, &why);
  if (!io) bad_try(&node->addr, ("TLS: " + why).c_str());
  return io;
}
