// transport.cpp - the plain socket under a session
//
// socket_transport::read   recv(); EAGAIN and EINTR are io_again
// socket_transport::write  send() without SIGPIPE; EAGAIN and EINTR are io_again
// tls_transport            the same through the TLS layer, whose reasons it reports
#include "protocol/transport.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "net/tls.hpp"

namespace {

bool transient(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

} // namespace

// socket_transport::read - what the socket has, up to n bytes.
ssize_t socket_transport::read(void* buf, size_t n) {
  ssize_t got = recv(sock_, buf, n, 0);
  if (got >= 0) return got;
  if (transient(errno)) return io_again;
  err_ = errno;
  return io_error;
}

// socket_transport::write - as much of buf as the socket takes now.
ssize_t socket_transport::write(const void* buf, size_t n) {
  ssize_t put = send(sock_, buf, n, MSG_NOSIGNAL);
  if (put > 0) return put;
  if (put == 0) return io_again;
  if (transient(errno)) return io_again;
  err_ = errno;
  return io_error;
}

// socket_transport::error_text - the system's text of the last failure.
const char* socket_transport::error_text() const { return strerror(err_); }

tls_transport::tls_transport(std::unique_ptr<TlsConn> conn)
    : conn_(std::move(conn)), description_(conn_->describe()) {}

tls_transport::~tls_transport() { conn_->shutdown(); }

// tls_transport::read - what the TLS layer has, up to n bytes.
ssize_t tls_transport::read(void* buf, size_t n) {
  ssize_t got = conn_->read(buf, n);
  if (got >= 0) return got;
  return errno == EAGAIN ? io_again : io_error;
}

// tls_transport::write - a record or more of buf.
ssize_t tls_transport::write(const void* buf, size_t n) {
  ssize_t put = conn_->write(buf, n);
  if (put > 0) return put;
  return put < 0 && errno != EAGAIN ? io_error : io_again;
}

const char* tls_transport::error_text() const { return conn_->why().c_str(); }
int tls_transport::fd() const { return conn_->fd(); }
bool tls_transport::want_write() const { return conn_->read_wants() == POLLOUT; }
bool tls_transport::buffered() const { return conn_->pending(); }
