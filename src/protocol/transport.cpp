// transport.cpp - the plain socket under a session
//
// socket_transport::read   recv(); EAGAIN and EINTR are io_again
// socket_transport::write  send() without SIGPIPE; EAGAIN and EINTR are io_again
#include "protocol/transport.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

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
