// server.cpp - the server manager: listen, fork one session child per connection
//
// servmgr   never returns; fatal "socket: %s", "bind: %s"; logs "servmgr started",
//           "incoming from %s (%s)", "started server #%i, id=%i", "cannot branch out",
//           "select: %s", "accept: %s"
// checkcfg  restarts ("%s changed! Restart kestd...") when a configuration file changed
// serv      the body of a session child ("downing server...")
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

#include "config/readcfg.hpp"
#include "config/settings.hpp"
#include "net/iptools.hpp"
#include "process/process.hpp"
#include "process/startup.hpp"
#include "protocol/md5b.hpp"
#include "protocol/protocol.hpp"
#include "util/signals.hpp"
#include "util/tools.hpp"

int sockfd = -1;
volatile sig_atomic_t n_servers = 0;

namespace {

// serv - the session child: answer on the accepted connection.
void serv(void* arg) {
  int fd = *static_cast<int*>(arg);
  free(arg);
  pidcmgr = 0; // never stop the client manager from here
  close(sockfd);
  sockfd = -1;
  // n_servers as inherited counts this child too
  protocol(fd, nullptr, nullptr, n_servers > max_servers);
  Log(5, "downing server...");
  close(fd);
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

// listen_socket - the listening socket on iport, all local addresses.
int listen_socket() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) Log(0, "socket: %s", strerror(errno));
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    Log(1, "setsockopt (SO_REUSEADDR): %s", strerror(errno));
  struct sockaddr_in sin {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  sin.sin_port = htons(static_cast<unsigned short>(iport));
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin) != 0)
    Log(0, "bind: %s", strerror(errno));
  listen(fd, 5);
  return fd;
}

// start_session - name the peer and fork its session child.
void start_session(int fd, const struct sockaddr_in& peer) {
  ext_rand = rand();
  char host[PEER_HOST_SIZE];
  char dotted[INET_ADDRSTRLEN];
  get_hostname(&peer, host, sizeof host);
  inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof dotted);
  Log(3, "incoming from %s (%s)", host, dotted);
  branch_counted(&n_servers, "server", serv, &fd, sizeof fd);
  close(fd);
}

} // namespace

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
  sockfd = listen_socket();
  pid_file_step();
  setproctitle("server manager (listen %u)", static_cast<unsigned>(iport));

  for (;;) {
    check_signals();
    struct pollfd pfd {sockfd, POLLIN, 0};
    int rc = poll_signals(&pfd, 1, rescan_delay > INT_MAX / 1000 ? INT_MAX : rescan_delay * 1000);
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
    struct sockaddr_in peer {};
    socklen_t len = sizeof peer;
    int fd = accept(sockfd, reinterpret_cast<struct sockaddr*>(&peer), &len);
    if (fd < 0) {
      int e = errno;
      if (e == EINVAL || e == EINTR) continue;
      Log(1, "accept: %s", strerror(e));
      if (accept_error_is_passing(e)) continue;
      break;
    }
    start_session(fd, peer);
  }
  exit(1);
}
