// tlsproc.hpp - sessions inside TLS for the managers and their children
//
// tls_setup   at start, in the first process: the answering side's context when tls-port
//             is set and this process serves (fatal, naming the file and OpenSSL's
//             reason, when the certificate or key cannot be used), and the calling
//             side's when it calls (fatal when tls-ciphers cannot be used); children
//             inherit both
// tls_answer  the handshake of a connection accepted on the TLS port, within `seconds':
//             the session's transport, or null (logged: "TLS handshake with %s
//             failed: %s")
// tls_call    the handshake of a call, checked against tls-verify and the node's pin,
//             or else against the key the node showed first (tls-known-nodes): the
//             transport, or null (logged and counted as a failed attempt with the
//             reason "TLS: %s")
#pragma once

#include <memory>

class transport;
struct node_info;

void tls_setup(bool serving, bool calling);
// tls_check - -t: the contexts a start would make, each that cannot be made logged at
// level 0 without ending the process; the number of them.
int tls_check();
std::unique_ptr<transport> tls_answer(int fd, const char* peer, int seconds);
std::unique_ptr<transport> tls_call(int fd, node_info* node, const char* host);
