// server.cpp - the server manager: listen, fork one session child per connection
//
// servmgr   never returns; fatal "socket: %s", "bind: %s", "bind: %s: %s" and "listen %s:
//           unknown host" (a `listen' address); logs "servmgr started", "incoming from
//           %s (%s)", "started server #%i, id=%i", "cannot branch out", "select: %s",
//           "accept: %s", "refused %s: %i sessions from it are logging in"
//           (maxlogins-per-ip), "refused %s: %i failed logins from it within %i s"
//           (bad-login-limit; before any banner), each refusal line at most once a
//           minute per address with " (refused %li times since the last line)" when it
//           stands for more, and at level 5 the fall-back to IPv4 where IPv6 is missing
// listeners the listening sockets, each with the kind of session it answers
// checkcfg  restarts ("%s changed! Restart kestd...") when a configuration file changed
// The listen queues are as long as the system allows, and each wake-up takes every
// connection waiting (a burst of callers is forked at once; maxservers still answers the
// excess with M_BSY in the session).
// serv      the body of a session child ("downing server..."); a connection to the TLS
//           port (tls-port, on the same addresses as the plain one) is answered inside
//           TLS once its handshake is done
//
// Without `listen' lines one IPv6 socket takes both families (IPv4 peers arrive as
// mapped addresses and are shown as IPv4); a system without IPv6 gets an IPv4 socket.
#include "process/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "config/readcfg.hpp"
#include "config/settings.hpp"
#include "net/iptools.hpp"
#include "process/logins.hpp"
#include "process/process.hpp"
#include "process/startup.hpp"
#include "process/tlsproc.hpp"
#include "protocol/md5b.hpp"
#include "protocol/progress.hpp"
#include "protocol/protocol.hpp"
#include "util/raii.hpp"
#include "util/signals.hpp"
#include "util/tools.hpp"

std::vector<listener> listeners;
volatile sig_atomic_t n_servers = 0;

namespace {

constexpr int ACCEPTS_PER_WAKEUP = 256;

// listen_backlog - the longest listen queue the system allows: a burst of callers waits
// there, not in SYN retries.
int listen_backlog() {
  int most = SOMAXCONN;
  if (UniqueFile f{fopen("/proc/sys/net/core/somaxconn", "re")}) {
    int v = 0;
    if (fscanf(f.get(), "%d", &v) == 1 && v > most) most = v;
  }
  return most;
}

login_watch logins; // children still logging in, and failed logins, by remote address
// one line a minute at most for each address and kind of refusal
refusal_log guess_refusals;
refusal_log busy_refusals;

// refusals_since - the count a refusal line stands for, when it is more than itself.
std::string refusals_since(long n) {
  return n > 1 ? " (refused " + std::to_string(n) + " times since the last line)" : "";
}

// tls_handshake_seconds - the bound of an answering handshake: `timeout', but no longer
// than the login it is part of may take, so silent connections cannot hold the slots.
int tls_handshake_seconds() { return std::min(nettimeout, login_timeout); }

// serv - the session child: answer on the accepted connection; one of the TLS port
// (kind tls) inside TLS, once its handshake with peer is done. The login must be complete
// login-timeout after the accept, the handshake included.
void serv(UniqueFd fd, listen_kind kind, const std::string& peer) {
  const double accepted = mono_now();
  pidcmgr = 0; // never stop the client manager from here
  close_listeners(false);
  logins.child_side();
  std::unique_ptr<transport> io;
  if (kind == listen_kind::tls) {
    setproctitle("i [%s] TLS handshake", peer.c_str());
    io = tls_answer(fd.get(), peer.c_str(), tls_handshake_seconds());
    // the login's clock started at the accept: what the handshake took is off its time
    login_clock_start = accepted;
  }
  // n_servers as inherited counts this child too
  if (kind == listen_kind::kestp || io)
    protocol(fd.get(), nullptr, std::move(io), n_servers > max_servers);
  report_login_done(); // a handshake that failed never started the login
  Log(5, "downing server...");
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

// reuse_address - SO_REUSEADDR, so a restart binds while old connections linger.
void reuse_address(int fd) {
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    Log(1, "setsockopt (SO_REUSEADDR): %s", strerror(errno));
}

// add_listener - a listening socket in the set.
void add_listener(UniqueFd fd, listen_kind kind, std::string name) {
  static const int backlog = listen_backlog();
  listen(fd.get(), backlog);
  // accept_all takes connections until the queue is empty: it must never block
  int fl = fcntl(fd.get(), F_GETFL);
  if (fl >= 0) fcntl(fd.get(), F_SETFL, fl | O_NONBLOCK);
  listeners.push_back({std::move(fd), kind, std::move(name)});
}

// any_ipv6 - [::] taking both families; an empty descriptor where the system has no IPv6.
UniqueFd any_ipv6(unsigned short port) {
  UniqueFd fd(socket(AF_INET6, SOCK_STREAM, 0));
  if (!fd) {
    Log(5, "no IPv6 socket (%s), listening on IPv4 only", strerror(errno));
    return fd;
  }
  int off = 0;
  if (setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    Log(5, "IPv6 socket for IPv4 too: %s, listening on IPv4 only", strerror(errno));
    return {};
  }
  reuse_address(fd.get());
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_addr = in6addr_any;
  sin6.sin6_port = htons(port);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&sin6), sizeof sin6) == 0) return fd;
  int e = errno;
  if (e != EADDRNOTAVAIL && e != EAFNOSUPPORT) Log(0, "bind: %s", strerror(e));
  Log(5, "cannot bind [::] (%s), listening on IPv4 only", strerror(e));
  return {};
}

// any_ipv4 - 0.0.0.0, the listener of a system without IPv6.
UniqueFd any_ipv4(unsigned short port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
  if (!fd) Log(0, "socket: %s", strerror(errno));
  reuse_address(fd.get());
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  sin.sin_port = htons(port);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0)
    Log(0, "bind: %s", strerror(errno));
  return fd;
}

// bound_socket - a socket bound to one listed address; fatal when it cannot be.
UniqueFd bound_socket(const net_address& a) {
  std::string name = hostport_text(addr_text(a), a.port());
  UniqueFd fd(socket(a.family(), SOCK_STREAM, 0));
  if (!fd) Log(0, "socket: %s: %s", name.c_str(), strerror(errno));
  if (a.family() == AF_INET6) {
    // a listed IPv6 address is that address only; [::] and 0.0.0.0 may both be listed
    int on = 1;
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  reuse_address(fd.get());
  if (bind(fd.get(), a.sa(), a.len) != 0) Log(0, "bind: %s: %s", name.c_str(), strerror(errno));
  return fd;
}

// open_kind - the sockets of one kind on port: of the `listen' lines, or for all
// addresses; their names, for the title, begin with prefix.
void open_kind(listen_kind kind, unsigned short port, const std::string& prefix) {
  bool plain = kind == listen_kind::kestp;
  if (listen_list.empty()) {
    UniqueFd fd = any_ipv6(port);
    if (!fd) fd = any_ipv4(port);
    add_listener(std::move(fd), kind, prefix + std::to_string(port));
    return;
  }
  for (const listen_entry& e : listen_list) {
    unsigned short p = plain && e.port ? e.port : port;
    std::vector<net_address> addrs = resolve_host(e.host.c_str(), p);
    if (addrs.empty()) Log(0, "listen %s: unknown host", host_shown(e.host.c_str()).c_str());
    for (const net_address& a : addrs)
      add_listener(bound_socket(a), kind, prefix + hostport_text(addr_text(a), p));
  }
}

// open_listeners - the sockets of the `listen' lines, or one for all addresses.
void open_listeners() {
  open_kind(listen_kind::kestp, static_cast<unsigned short>(iport), "");
  // the TLS port on the same addresses (the port of a `listen' line is the plain one's)
  if (tls_port) open_kind(listen_kind::tls, static_cast<unsigned short>(tls_port), "tls ");
}

// listen_title - the process title: the port, or the listed addresses.
std::string listen_title() {
  std::string t;
  for (const listener& l : listeners) t += (t.empty() ? "" : " ") + l.name;
  return t;
}

// start_session - name the peer and fork its session child.
// A remote address with maxlogins-per-ip sessions still logging in gets no more.
void start_session(UniqueFd fd, const net_address& peer, listen_kind kind) {
  std::string remote = addr_text(peer);
  time_t now = time(nullptr);
  long since = 0;
  int failed = logins.failed_logins(remote, now);
  if (bad_login_count > 0 && failed >= bad_login_count) {
    if (guess_refusals.refused(remote, now, &since))
      Log(1, "refused %s: %i failed logins from it within %i s%s", addr_shown(peer).c_str(),
          failed, bad_login_seconds, refusals_since(since).c_str());
    return;
  }
  int busy = logins.logging_in(remote, now);
  if (busy >= maxlogins_per_ip) {
    if (busy_refusals.refused(remote, now, &since))
      Log(1, "refused %s: %i sessions from it are logging in%s", addr_shown(peer).c_str(), busy,
          refusals_since(since).c_str());
    return;
  }
  ext_rand = rand();
  char host[PEER_HOST_SIZE];
  get_hostname(&peer, host, sizeof host);
  std::string shown = addr_shown(peer);
  Log(3, "incoming from %s (%s)", host_shown(host).c_str(), shown.c_str());
  // the child takes its copy of the connection; the manager's own closes on return
  pid_t pid = branch_counted(&n_servers, "server",
                             [&fd, kind, &shown] { serv(std::move(fd), kind, shown); });
  // the handshake on the TLS port counts within the login's time
  logins.started(pid, remote, now, login_timeout);
}

// accept_all - take every connection waiting on a readable listener; false when the
// loop must end.
bool accept_all(const listener& l) {
  // a bound per wake-up, so that signals are seen between two bursts of a long queue
  for (int n = 0; n < ACCEPTS_PER_WAKEUP; ++n) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    UniqueFd fd(accept4(l.fd.get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC));
    if (!fd) {
      int e = errno;
      if (e == EINVAL || e == EINTR || e == EAGAIN || e == EWOULDBLOCK) return true;
      Log(1, "accept: %s", strerror(e));
      return accept_error_is_passing(e);
    }
    net_address peer;
    peer.from(reinterpret_cast<const sockaddr*>(&ss), len);
    start_session(std::move(fd), peer, l.kind);
  }
  return true;
}

} // namespace

// close_listeners - close every listening socket (logged when announce is set).
void close_listeners(bool announce) {
  for (listener& l : listeners) {
    if (announce) Log(5, "Closing socket # %i", l.fd.get());
    l.fd.reset();
  }
  listeners.clear();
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

namespace {

// serve - the server manager from its set-up on; false when it must end, true when a
// restart failed and it is to set itself up again.
bool serve() {
  srand(static_cast<unsigned>(time(nullptr)));
  setproctitle("server manager");
  Log(4, "servmgr started");
  checkcfg();
  install_chld(&n_servers);
  open_listeners();
  logins.open();
  pid_file_step();
  if (listen_list.empty() && tls_port)
    setproctitle("server manager (listen %u, tls %u)", static_cast<unsigned>(iport),
                 static_cast<unsigned>(tls_port));
  else if (listen_list.empty())
    setproctitle("server manager (listen %u)", static_cast<unsigned>(iport));
  else
    setproctitle("server manager (listen %s)", listen_title().c_str());

  std::vector<pollfd> pfds;
  for (const listener& l : listeners) pfds.push_back({l.fd.get(), POLLIN, 0});
  for (;;) {
    check_signals();
    if (restart_failed()) return true;
    for (pollfd& p : pfds) p.revents = 0;
    int rc = poll_signals(pfds.data(), pfds.size(),
                          rescan_delay > INT_MAX / 1000 ? INT_MAX : rescan_delay * 1000);
    if (rc < 0) {
      if (errno == EINTR) continue;
      Log(1, "select: %s", strerror(errno));
      return false;
    }
    if (checkcfg_flag) checkcfg();
    if (restart_failed()) return true;
    if (rc == 0) continue;
    bool go_on = true;
    for (size_t i = 0; i < pfds.size() && go_on; ++i) {
      if (pfds[i].revents) go_on = accept_all(listeners[i]);
      // a restart that failed meanwhile has closed every listener
      if (restart_failed()) return true;
    }
    if (!go_on) return false;
  }
}

} // namespace

// servmgr - the server manager's body.
void servmgr() {
  while (serve()) {
  }
  exit(1);
}
