// transport.hpp - the connection of a session: the one place its bytes are read and written
//
// transport         what the frame layer reads from and writes to; the plain socket is one
//                   kind, a TLS connection another
// socket_transport  a connected non-blocking socket
// tls_transport     a TLS connection on one, its handshake done: the session runs
//                   unchanged inside it
//
// read and write never block. They return the count of bytes moved (more than 0), or
// io_eof (read only: the remote closed), io_again (nothing can move now; poll and call
// again) or io_error (the connection failed; error_text() says why).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

class TlsConn;

constexpr ssize_t io_eof = 0;
constexpr ssize_t io_error = -1;
constexpr ssize_t io_again = -2;

class transport {
public:
  virtual ~transport() = default;
  // read - up to n bytes into buf.
  virtual ssize_t read(void* buf, size_t n) = 0;
  // write - up to n bytes of buf.
  virtual ssize_t write(const void* buf, size_t n) = 0;
  // error_text - the reason of the last io_error, for the log and the call attempt.
  virtual const char* error_text() const = 0;
  // fd - the descriptor to poll.
  virtual int fd() const = 0;
  // want_write - the transport has to write before it can go on (a handshake of its own,
  // say), even when the session has nothing to send: poll for writability.
  virtual bool want_write() const { return false; }
  // buffered - bytes the transport has taken from the descriptor but read has not
  // returned yet: readable without a poll.
  virtual bool buffered() const { return false; }
  // tls - what protects the connection ("TLS 1.3, <cipher suite>"), null for none.
  virtual const char* tls() const { return nullptr; }
};

class socket_transport final : public transport {
public:
  explicit socket_transport(int sock) : sock_(sock) {}
  ssize_t read(void* buf, size_t n) override;
  ssize_t write(const void* buf, size_t n) override;
  const char* error_text() const override;
  int fd() const override { return sock_; }

private:
  int sock_;
  int err_ = 0;
};

class tls_transport final : public transport {
public:
  explicit tls_transport(std::unique_ptr<TlsConn> conn);
  // The remote is told goodbye (a close_notify, if the socket takes it now).
  ~tls_transport() override;
  ssize_t read(void* buf, size_t n) override;
  ssize_t write(const void* buf, size_t n) override;
  const char* error_text() const override;
  int fd() const override;
  // A read that had to write first (the remote renewed its keys, say) goes on once the
  // socket takes bytes.
  bool want_write() const override;
  bool buffered() const override;
  const char* tls() const override { return description_.c_str(); }

private:
  std::unique_ptr<TlsConn> conn_;
  std::string description_;
};
