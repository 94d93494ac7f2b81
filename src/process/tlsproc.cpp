// tlsproc.cpp - the TLS contexts of this process tree and the handshakes of its sessions
//
// The contexts are made once at start and inherited by every child, so a certificate
// that cannot be read stops the start, not a session. A handshake runs in the session's
// child, on the non-blocking socket: a call's within `timeout' seconds in all, an answer's
// within what the server manager gives it.
// A call without a pin or tls-verify trusts the key a node showed first: its SHA-256 is
// recorded in tls-known-nodes (default: the file of that name beside the first domain's
// outbound) after the first password-protected login, and any other key is refused
// before the session starts ("%s showed a TLS key (%s) other than the one recorded in
// %s: call refused; ...", level 1).
#include "process/tlsproc.hpp"

#include <sys/socket.h>

#include <optional>

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <string>

#include "config/ftndom.hpp"
#include "config/ftnnode.hpp"
#include "config/settings.hpp"
#include "net/iptools.hpp"
#include "net/known_keys.hpp"
#include "net/tls.hpp"
#include "outbound/ftnq.hpp"
#include "protocol/transport.hpp"
#include "util/tools.hpp"

namespace {

TlsContext server_ctx;
TlsContext client_ctx;

// handshake_done - the handshake finished within seconds, or its failure logged (why:
// its reason).
bool handshake_done(TlsConn& conn, const char* peer, int seconds, std::string* why) {
  if (conn && conn.handshake(seconds)) return true;
  *why = conn.why();
  Log(1, "TLS handshake with %s failed: %s", peer, why->c_str());
  return false;
}

// plain_answer - the handshake failed on the remote's first bytes, which were no TLS
// record: a plain kestp port answers with its banner frames (or, having read our hello as
// a frame it refuses, closes without a byte).
bool plain_answer(const std::string& why) {
  return why.find("wrong version number") != std::string::npos ||
         why.find("packet length too long") != std::string::npos ||
         why.find("record layer failure") != std::string::npos;
}

// known_nodes_path - tls-known-nodes, or the file beside the first domain's outbound.
std::string known_nodes_path() {
  if (tls_known_nodes[0]) return tls_known_nodes;
  const domain_info* d = real_domain(get_def_domain());
  return (d ? d->outbound_parent : std::string(".")) + "/tls-known-nodes";
}

// key_is_known - a call without a pin or tls-verify: the node's key must be the one it
// showed before; a node seen for the first time has its key noted, to be recorded once
// the login is protected by its password.
bool key_is_known(const TlsConn& conn, const node_info* node, std::string* why) {
  known_key_expect("", "", "");
  if (!node->tls_pin.empty() || tls_verify) return true;
  std::string spki, cert;
  conn.peer_pins(&spki, &cert); // no certificate: no key, which matches none recorded
  char buf[FTNADDR_STR_SIZE];
  std::string addr = ftnaddress_to_str(buf, &node->addr);
  std::string path = known_nodes_path();
  std::optional<known_key> k = known_key_find(path, addr);
  if (!k) {
    if (!spki.empty()) known_key_expect(path, addr, spki);
    return true;
  }
  if (k->key == spki) return true;
  Log(1, "%s showed a TLS key (%s) other than the one recorded in %s: call refused; if the "
         "node has a new key, delete line %i of that file to accept it",
      addr.c_str(), spki.empty() ? "none" : spki.c_str(), path.c_str(), k->line);
  *why = "the peer's key is not the one recorded for it";
  return false;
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
  auto conn = std::make_unique<TlsConn>(server_ctx, fd, true);
  if (!handshake_done(*conn, peer, seconds, &why)) return nullptr;
  return std::make_unique<tls_transport>(std::move(conn));
}

// tls_call - the calling side's handshake with the host dialled, and the peer's key
// checked against the pin or the key recorded for the node.
std::unique_ptr<transport> tls_call(int fd, node_info* node, const char* host) {
  if (!client_ctx) tls_setup(false, true);
  setsockopts(fd);
  std::string why;
  auto conn = std::make_unique<TlsConn>(client_ctx, fd, false, host, node->tls_pin);
  if (!handshake_done(*conn, host, nettimeout, &why)) {
    BIO* from = SSL_get_rbio(conn->ssl());
    net_address remote;
    if ((plain_answer(why) || (from && BIO_number_read(from) == 0)) &&
        peer_address(fd, &remote) == peer_result::ip)
      Log(1, "the remote did not answer TLS: is %u its TLS port?", remote.port());
    bad_try(&node->addr, ("TLS: " + why).c_str());
    return nullptr;
  }
  if (!key_is_known(*conn, node, &why)) {
    bad_try(&node->addr, ("TLS: " + why).c_str());
    return nullptr;
  }
  return std::make_unique<tls_transport>(std::move(conn));
}
