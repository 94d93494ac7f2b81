// tls.hpp - sessions inside TLS: contexts, the handshake, reads and writes
//
// TlsContext::server  the answering side's context: a certificate chain and its key (PEM
//                     files), an optional cipher list; TLS 1.2 at least, 1.3 preferred
// TlsContext::client  the calling side's context; with verify the peer's chain is
//                     checked against the system's trust store (and its name by the
//                     connection), else the certificate is taken as it comes
// TlsConn             one TLS connection on a connected non-blocking socket:
//   handshake_step    one step of the handshake; the caller waits for events()
//   handshake         the whole handshake, waiting for the socket up to a deadline
//   read, write       like recv and send: -1 with errno EAGAIN when the TLS layer must
//                     wait for the socket (in the direction wanted_events() gives)
//   pending           decrypted bytes, or records already read, wait inside the layer:
//                     read again before waiting for the socket
//   describe          "TLS 1.3, <cipher suite>" for the log
//   peer_pins         SHA-256 of the peer certificate's public key and of the certificate
//   shutdown          a close_notify, as far as the socket takes it now
// tls_pin_matches     does a pin (lower-case hex) name one of the peer's two digests?
//
// Failures carry OpenSSL's reason in why(). Nothing here blocks except handshake(),
// which waits in poll_signals for at most its timeout.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <string>

struct ssl_ctx_st;
struct ssl_st;

// The conventional port of sessions inside TLS.
constexpr int TLS_DEFAULT_PORT = 24553;

class TlsContext {
public:
  TlsContext() = default;
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  TlsContext(TlsContext&& o) noexcept;
  TlsContext& operator=(TlsContext&& o) noexcept;
  ~TlsContext();

  // server - from a certificate chain file and a key file; an empty context and the
  // reason (naming the file) in why when one of them is unusable.
  static TlsContext server(const char* cert, const char* key, const char* ciphers,
                           std::string* why);
  // client - verify: the peer's chain must lead to the system's trust store.
  static TlsContext client(const char* ciphers, bool verify, std::string* why);

  explicit operator bool() const { return ctx_ != nullptr; }
  ssl_ctx_st* get() const { return ctx_; }
  bool verifies() const { return verify_; }

private:
  ssl_ctx_st* ctx_ = nullptr;
  bool verify_ = false;
};

class TlsConn {
public:
  // server: the answering side. host: the name or address called (calling side; it is
  // sent as the server name and checked when the context verifies). pin: a normal pin
  // the peer certificate must match (calling side), or empty.
  TlsConn(const TlsContext& ctx, int fd, bool server, const char* host = nullptr,
          const std::string& pin = std::string());
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;
  ~TlsConn();

  explicit operator bool() const { return ssl_ != nullptr; }

  // handshake_step - 1 done (and the pin, if any, matched), 0 wait for events() and call
  // again, -1 failed (why()).
  int handshake_step();
  // handshake - steps until done, waiting at most timeout seconds in all; 1 done, 0
  // failed or timed out (why()).
  int handshake(int timeout);

  ssize_t read(void* buf, size_t len);
  ssize_t write(const void* buf, size_t len);
  bool pending() const;
  // wanted_events - what the handshake step that could not go on waits for (POLLIN or
  // POLLOUT); read_wants and write_wants the same of the last read and write (a read
  // may have to write, a write to read).
  short wanted_events() const { return want_; }
  short read_wants() const { return read_want_; }
  short write_wants() const { return write_want_; }

  std::string describe() const;
  // peer_pins - hex SHA-256 of the peer's SubjectPublicKeyInfo and of its certificate
  // (DER); false when the peer showed no certificate.
  bool peer_pins(std::string* spki, std::string* cert) const;
  void shutdown();

  const std::string& why() const { return why_; }
  int fd() const { return fd_; }
  ssl_st* ssl() const { return ssl_; }

private:
  int failed(int rc, const char* what);
  int settle(int rc, const char* what, short* want);

  ssl_st* ssl_ = nullptr;
  int fd_ = -1;
  std::string pin_;
  short want_ = 0;
  short read_want_ = POLLIN; // as reads do
  short write_want_ = POLLOUT;
  bool more_ = false; // the last read filled the caller's buffer (more may be inside), or
                      // met a close or an error behind its data: read again at once
  std::string why_;
};

bool tls_pin_matches(const std::string& pin, const std::string& spki, const std::string& cert);

// tls_errors - OpenSSL's queued reasons, joined; fallback when the queue is empty.
std::string tls_errors(const char* fallback);
