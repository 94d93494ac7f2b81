// tls.cpp - sessions inside TLS, on OpenSSL
//
// TlsContext  server and client contexts: TLS 1.2 at least (1.3 preferred by the
//             library's order), no renegotiation, no session cache or tickets (every
//             session is a process of its own), a peer that hangs up without a
//             close_notify reads as a closed connection (the frames say where a session
//             ends, so a cut stream cannot pass for a whole one)
// TlsConn     the handshake as steps driven by poll, reads that drain what the layer
//             has into the caller's buffer, writes of as many records as the socket
//             takes, the pin check
//
// The cipher list of tls-ciphers holds TLS 1.3 suites (names beginning "TLS_") and
// TLS 1.2 ciphers alike; each part goes to the setting OpenSSL keeps for it.
#include "net/tls.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>

#include "net/iptools.hpp"
#include "util/signals.hpp"

namespace {

constexpr size_t READ_BUFFER_LEN = 64 * 1024; // records read from the socket at once

// hex - lower-case hex of bytes.
std::string hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// common_setup - what both sides' contexts share.
SSL_CTX* new_context(const SSL_METHOD* method) {
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF |
                               SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, READ_BUFFER_LEN);
  return ctx;
}

// set_ciphers - split a list into its TLS 1.3 suites and its TLS 1.2 ciphers.
bool set_ciphers(SSL_CTX* ctx, const char* list, std::string* why) {
  if (!list || !*list) return true;
  std::string v13, v12;
  std::string text = list;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(":, ", start);
    if (end == std::string::npos) end = text.size();
    std::string name = text.substr(start, end - start);
    if (!name.empty()) {
      std::string& to = name.rfind("TLS_", 0) == 0 ? v13 : v12;
      if (!to.empty()) to += ':';
      to += name;
    }
    start = end + 1;
  }
  ERR_clear_error();
  if (!v12.empty() && SSL_CTX_set_cipher_list(ctx, v12.c_str()) != 1) {
    *why = "tls-ciphers " + v12 + ": " + tls_errors("no cipher can be used");
    return false;
  }
  if (!v13.empty() && SSL_CTX_set_ciphersuites(ctx, v13.c_str()) != 1) {
    *why = "tls-ciphers " + v13 + ": " + tls_errors("no cipher suite can be used");
    return false;
  }
  return true;
}

// verify_reason - why the peer's chain was refused, when it was.
std::string verify_reason(SSL* ssl) {
  long v = SSL_get_verify_result(ssl);
  if (v == X509_V_OK) return std::string();
  return X509_verify_cert_error_string(v);
}

} // namespace

// tls_errors - the reasons OpenSSL queued, oldest first; the queue is emptied.
std::string tls_errors(const char* fallback) {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    const char* r = ERR_reason_error_string(e);
    char buf[256];
    if (!r) {
      ERR_error_string_n(e, buf, sizeof buf);
      r = buf;
    }
    if (out.find(r) != std::string::npos) continue;
    if (!out.empty()) out += "; ";
    out += r;
  }
  return out.empty() ? std::string(fallback) : out;
}

TlsContext::TlsContext(TlsContext&& o) noexcept
    : ctx_(std::exchange(o.ctx_, nullptr)), verify_(o.verify_) {}

TlsContext& TlsContext::operator=(TlsContext&& o) noexcept {
  if (this != &o) {
    SSL_CTX_free(ctx_);
    ctx_ = std::exchange(o.ctx_, nullptr);
    verify_ = o.verify_;
  }
  return *this;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

// TlsContext::server - the answering side's context; the files are read now.
TlsContext TlsContext::server(const char* cert, const char* key, const char* ciphers,
                              std::string* why) {
  TlsContext t;
  ERR_clear_error();
  SSL_CTX* ctx = new_context(TLS_server_method());
  if (!ctx) {
    *why = tls_errors("cannot make a TLS context");
    return t;
  }
  // Peers do not keep sessions: tickets would only cost bytes.
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert) != 1) {
    *why = std::string("tls-cert ") + cert + ": " + tls_errors("unusable certificate");
  } else if (SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) {
    *why = std::string("tls-key ") + key + ": " + tls_errors("unusable key");
  } else if (set_ciphers(ctx, ciphers, why)) {
    t.ctx_ = ctx;
    return t;
  }
  SSL_CTX_free(ctx);
  return t;
}

// TlsContext::client - the calling side's context.
TlsContext TlsContext::client(const char* ciphers, bool verify, std::string* why) {
  TlsContext t;
  ERR_clear_error();
  SSL_CTX* ctx = new_context(TLS_client_method());
  if (!ctx) {
    *why = tls_errors("cannot make a TLS context");
    return t;
  }
  if (!set_ciphers(ctx, ciphers, why)) {
    SSL_CTX_free(ctx);
    return t;
  }
  if (verify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      *why = "the system's trust store: " + tls_errors("cannot be read");
      SSL_CTX_free(ctx);
      return t;
    }
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  t.ctx_ = ctx;
  t.verify_ = verify;
  return t;
}

TlsConn::TlsConn(const TlsContext& ctx, int fd, bool server, const char* host,
                 const std::string& pin)
    : fd_(fd), pin_(pin) {
  ERR_clear_error();
  ssl_ = ctx ? SSL_new(ctx.get()) : nullptr;
  if (!ssl_ || SSL_set_fd(ssl_, fd) != 1) {
    why_ = tls_errors("cannot set up TLS on the connection");
    SSL_free(ssl_);
    ssl_ = nullptr;
    return;
  }
  if (server) {
    SSL_set_accept_state(ssl_);
    return;
  }
  SSL_set_connect_state(ssl_);
  // an address is named to the server by no SNI, and checked as the address it is
  const std::optional<std::string> ip = host ? numeric_host(host) : std::nullopt;
  if (host && *host && !ip) SSL_set_tlsext_host_name(ssl_, host);
  if (!pin_.empty()) {
    // A pinned certificate stands for itself: no chain is asked of it.
    SSL_set_verify(ssl_, SSL_VERIFY_NONE, nullptr);
  } else if (ctx.verifies() && host && *host) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    if (ip)
      X509_VERIFY_PARAM_set1_ip_asc(param, ip->c_str());
    else
      SSL_set1_host(ssl_, host);
  }
}

TlsConn::~TlsConn() { SSL_free(ssl_); }

// failed - the reason of a failed step, from OpenSSL's queue or the system's.
int TlsConn::failed(int rc, const char* what) {
  int err = SSL_get_error(ssl_, rc);
  int saved = errno;
  if (err == SSL_ERROR_ZERO_RETURN) {
    why_ = "connection closed by foreign host";
    ERR_clear_error();
    errno = EPIPE;
  } else if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    why_ = saved ? strerror(saved) : "connection closed by foreign host";
    errno = saved ? saved : EPIPE;
  } else {
    why_ = tls_errors(what);
    std::string v = verify_reason(ssl_);
    if (!v.empty()) why_ += " (" + v + ")";
    errno = EPROTO;
  }
  return -1;
}

// settle - a step that did not complete: wait, or fail.
int TlsConn::settle(int rc, const char* what, short* want) {
  switch (SSL_get_error(ssl_, rc)) {
  case SSL_ERROR_WANT_READ:
    *want = POLLIN;
    errno = EAGAIN;
    return 0;
  case SSL_ERROR_WANT_WRITE:
    *want = POLLOUT;
    errno = EAGAIN;
    return 0;
  default:
    return failed(rc, what);
  }
}

// TlsConn::handshake_step - one step; the pin is checked once the peer is known.
int TlsConn::handshake_step() {
  if (!ssl_) return -1;
  ERR_clear_error();
  errno = 0;
  int rc = SSL_do_handshake(ssl_);
  if (rc != 1) return settle(rc, "handshake failed", &want_);
  want_ = 0;
  if (!pin_.empty()) {
    std::string spki, cert;
    if (!peer_pins(&spki, &cert)) {
      why_ = "the peer showed no certificate";
      return -1;
    }
    if (!tls_pin_matches(pin_, spki, cert)) {
      why_ = "the peer's certificate does not match the pin (public key " + spki + ")";
      return -1;
    }
  }
  return 1;
}

// TlsConn::handshake - the steps, each waiting for the socket, within timeout seconds.
int TlsConn::handshake(int timeout) {
  time_t deadline = time(nullptr) + timeout;
  for (;;) {
    int rc = handshake_step();
    if (rc > 0) return 1;
    if (rc < 0) return 0;
    long left = static_cast<long>(deadline - time(nullptr));
    if (left <= 0) {
      why_ = "timeout";
      return 0;
    }
    struct pollfd pfd {fd_, want_, 0};
    int prc = poll_signals(&pfd, 1, left > INT_MAX / 1000 ? INT_MAX : static_cast<int>(left * 1000));
    if (prc < 0 && errno == EINTR) {
      check_signals();
      continue;
    }
    if (prc < 0) {
      why_ = strerror(errno);
      return 0;
    }
    if (prc == 0) {
      why_ = "timeout";
      return 0;
    }
  }
}

// TlsConn::read - what the layer can give now, up to len bytes; 0 at a close. A
// successful call queues no error, so the queue is emptied once for the whole loop.
ssize_t TlsConn::read(void* buf, size_t len) {
  if (!ssl_) {
    errno = EBADF;
    return -1;
  }
  auto* p = static_cast<unsigned char*>(buf);
  size_t total = 0;
  more_ = false;
  read_want_ = POLLIN;
  ERR_clear_error();
  while (total < len) {
    size_t got = 0;
    errno = 0;
    int rc = SSL_read_ex(ssl_, p + total, len - total, &got);
    if (rc == 1) {
      total += got;
      continue;
    }
    if (total > 0) {
      // What came before a close or an error is handed on first; the next read meets
      // the condition again, and is due at once: the socket may never be readable
      // again (a close_notify on a connection the remote keeps open).
      int err = SSL_get_error(ssl_, rc);
      read_want_ = err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
      more_ = err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE;
      ERR_clear_error();
      return static_cast<ssize_t>(total);
    }
    if (SSL_get_error(ssl_, rc) == SSL_ERROR_ZERO_RETURN) return 0;
    settle(rc, "read failed", &read_want_);
    return -1;
  }
  more_ = true;
  return static_cast<ssize_t>(total);
}

// TlsConn::write - as many records of buf as the socket takes now; -1 with EAGAIN when
// it takes none. A record the socket took only in part stays with the layer: the next
// write must start where this one's count ends, as every caller's does.
ssize_t TlsConn::write(const void* buf, size_t len) {
  if (!ssl_) {
    errno = EBADF;
    return -1;
  }
  const auto* p = static_cast<const unsigned char*>(buf);
  size_t total = 0;
  write_want_ = POLLOUT;
  ERR_clear_error();
  while (total < len) {
    size_t done = 0;
    errno = 0;
    int rc = SSL_write_ex(ssl_, p + total, len - total, &done);
    if (rc == 1) {
      total += done;
      continue;
    }
    if (total > 0) {
      int err = SSL_get_error(ssl_, rc);
      write_want_ = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      ERR_clear_error();
      return static_cast<ssize_t>(total);
    }
    settle(rc, "write failed", &write_want_);
    return -1;
  }
  return static_cast<ssize_t>(total);
}

bool TlsConn::pending() const { return ssl_ && (more_ || SSL_pending(ssl_) > 0); }

// TlsConn::describe - "TLS 1.3, TLS_AES_256_GCM_SHA384".
std::string TlsConn::describe() const {
  if (!ssl_) return std::string();
  std::string v = SSL_get_version(ssl_);
  if (v.rfind("TLSv", 0) == 0) v = "TLS " + v.substr(4);
  const char* suite = SSL_get_cipher_name(ssl_);
  return v + ", " + (suite ? suite : "?");
}

// TlsConn::peer_pins - the two digests a pin may name.
bool TlsConn::peer_pins(std::string* spki, std::string* cert) const {
  X509* c = ssl_ ? SSL_get0_peer_certificate(ssl_) : nullptr;
  if (!c) return false;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  unsigned char* der = nullptr;
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(c), &der);
  if (len <= 0 || !EVP_Digest(der, static_cast<size_t>(len), md, &n, EVP_sha256(), nullptr)) {
    OPENSSL_free(der);
    return false;
  }
  OPENSSL_free(der);
  *spki = hex(md, n);
  if (!X509_digest(c, EVP_sha256(), md, &n)) return false;
  *cert = hex(md, n);
  return true;
}

// TlsConn::shutdown - say goodbye if the socket takes it; never waits.
void TlsConn::shutdown() {
  if (!ssl_ || !SSL_is_init_finished(ssl_)) return;
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

bool tls_pin_matches(const std::string& pin, const std::string& spki, const std::string& cert) {
  return !pin.empty() && (pin == spki || pin == cert);
}
