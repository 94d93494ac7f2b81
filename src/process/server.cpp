// server.cpp - the server manager: listen, fork one session child per connection
//
// servmgr   never returns; fatal "socket: %s", "bind: %s"; logs "servmgr started",
//           "incoming from %s (%s)", "started server #%i, id=%i", "cannot branch out",
//           "select: %s", "accept: %s"
// checkcfg  restarts ("%s changed! Restart kestd...") when a configuration file changed
// serv      the body of a session child ("downing server..."); a connection to the TLS
//           port (tls-port) is answered inside TLS once its handshake is done
// close_listeners  close the listening sockets
#include "process/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "config/readcfg.hpp"
#include "config/settings.hpp"
#include "net/iptools.hpp"
#include "process/process.hpp"
#include "process/startup.hpp"
#include "protocol/md5b.hpp"
#include "process/tlsproc.hpp"
#include "protocol/protocol.hpp"
#include "util/signals.hpp"
#include "util/tools.hpp"

int sockfd = -1;
int tls_sockfd = -1;
volatile sig_atomic_t n_servers = 0;

namespace {

// accepted - what a session child is handed: the connection, and whether it came to the
// TLS port (and so is answered inside TLS).
struct accepted {
  int fd;
  bool tls;
  char peer[INET_ADDRSTRLEN];
};

// serv - the session child: answer on the accepted connection.
void serv(void* arg) {
  accepted a = *static_cast<accepted*>(arg);
  free(arg);
  pidcmgr = 0; // never stop the client manager from here
  close_listeners();
  std::unique_ptr<transport> io;
  if (!a.tls || (io = tls_answer(a.fd, a.peer))) protocol(a.fd, nullptr, std::move(io));
  Log(5, "downing server...");
  close(a.fd);
}

// accept_error_is_passing - errors a remote or a passing shortage can cause.
bool accept_error_is_passing(int e) {
  switch (e) {
  case ECONNRESET: case ETIMEDOUT: case EHOSTUNREACH: case ECONNABORTED: case EPROTO:
  case ENETDOWN: case ENETUNREACH: case EHOSTDOWN: case ENONET: case ENOPROTOOPT:
  case EOPNOTSUPP: case EPERM:
    return true;
  case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
    SLEEP(1);
    return true;
  default:
    return false;
  }
}

// listen_socket - a listening socket on port, all local addresses.
int listen_socket(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) Log(0, "socket: %s", strerror(errno));
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    Log(1, "setsockopt (SO_REUSEADDR): %s", strerror(errno));
  struct sockaddr_in sin {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  sin.sin_port = htons(static_cast<unsigned short>(port));
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin) != 0)
    Log(0, "bind: %s", strerror(errno));
  listen(fd, 5);
  return fd;
}

// start_session - name the peer and fork its session child.
void start_session(int fd, const struct sockaddr_in& peer, bool tls) {
  ext_rand = rand();
  char host[PEER_HOST_SIZE];
  accepted a{fd, tls, {}};
  get_hostname(&peer, host, sizeof host);
  inet_ntop(AF_INET, &peer.sin_addr, a.peer, sizeof a.peer);
  Log(3, "incoming from %s (%s)", host, a.peer);
  branch_counted(&n_servers, "server", serv, &a, sizeof a);
  close(fd);
}

} // namespace

// close_listeners - the listening sockets closed (in a session child, before a restart).
void close_listeners() {
  for (int* fd : {&sockfd, &tls_sockfd}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

// checkcfg - restart when a watched configuration file changed; 0 when none did.
int checkcfg() {
  for (config_entry* e = config_list; e; e = e->next) {
    struct stat st;
    if (e->path.empty() || stat(e->path.c_str(), &st) != 0) continue;
    if (e->mtime == 0) {
      e->mtime = static_cast<long>(st.st_mtime);
    } else if (e->mtime != static_cast<long>(st.st_mtime)) {
      // seen from now on: should the image stay (execv failed), this change is not
      // taken for a new one at every later check
      e->mtime = static_cast<long>(st.st_mtime);
      Log(2, "%s changed! Restart kestd...", e->path.c_str());
      restart();
    }
  }
  return 0;
}

// servmgr - the server manager's body.
void servmgr() {
  srand(static_cast<unsigned>(time(nullptr)));
  setproctitle("server manager");
  Log(4, "servmgr started");
  checkcfg();
  install_chld(&n_servers);
  sockfd = listen_socket(iport);
  if (tls_port) tls_sockfd = listen_socket(tls_port);
  pid_file_step();
  if (tls_port)
    setproctitle("server manager (listen %u, tls %u)", static_cast<unsigned>(iport),
                 static_cast<unsigned>(tls_port));
  else
    setproctitle("server manager (listen %u)", static_cast<unsigned>(iport));

  for (;;) {
    check_signals();
    struct pollfd pfd[2] = {{sockfd, POLLIN, 0}, {tls_sockfd, POLLIN, 0}};
    int rc = poll_signals(pfd, tls_sockfd >= 0 ? 2 : 1,
                          rescan_delay > INT_MAX / 1000 ? INT_MAX : rescan_delay * 1000);
    if (rc < 0) {
      if (errno == EINTR) continue;
      Log(1, "select: %s", strerror(errno));
      break;
    }
    if (rc == 0) {
      if (checkcfg_flag) checkcfg();
      continue;
    }
    if (checkcfg_flag) checkcfg();
    bool go_on = true;
    for (int i = 0; i < 2 && go_on; ++i) {
      if (!pfd[i].revents) continue;
      struct sockaddr_in peer {};
      socklen_t len = sizeof peer;
      int fd = accept(pfd[i].fd, reinterpret_cast<struct sockaddr*>(&peer), &len);
      if (fd < 0) {
        int e = errno;
        if (e == EINVAL || e == EINTR || e == EAGAIN) continue;
        Log(1, "accept: %s", strerror(e));
        go_on = accept_error_is_passing(e);
        continue;
      }
      start_session(fd, peer, i == 1);
    }
    if (!go_on) break;
  }
  exit(1);
}
