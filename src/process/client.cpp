// client.cpp - the client manager: scan the outbound, call one node per child
//
// clientmgr  with watch-outbound, new traffic seen by the outbound watch (watch.hpp) is
//            scanned for within the quiet period instead of at the next rescan-delay;
//            "clientmgr started", "started client #%i, id=%i", "cannot branch out",
//            "%s: traffic waits, but no node line, default node or nodelist entry routes
//            it" (2, once per scan),
//            "the queue is empty, quitting..." (poll mode: exit 0 when every call
//            ended OK and no callable traffic is left held or busy, else exit 2 after
//            "poll: %i call(s), %i failed, %i busy; held: %s; busy: %s")
// call0      "call to %s", "%s: %i: error parsing host list", "resolving `%s'...",
//            "%s: unknown host", "socket: %s", "trying %s...", "trying %s, port %u..." (3),
//            "connected", "unable to connect to %s:%u: %s" (the host and port tried),
//            "TLS handshake with %s failed: %s"
//            (a node with -tls); failed attempts count in the try file.
//            Every address of a host, of both families, is tried in the resolver's
//            order; an IPv6 address is shown in brackets ("trying [::1]...").
#include "process/client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "config/ftnnode.hpp"
#include "config/nodelist.hpp"
#include "config/readcfg.hpp"
#include "config/settings.hpp"
#include "net/https.hpp"
#include "net/iptools.hpp"
#include "net/tls.hpp"
#include "outbound/bsy.hpp"
#include "outbound/ftnq.hpp"
#include "process/process.hpp"
#include "process/server.hpp"
#include "process/startup.hpp"
#include "process/tlsproc.hpp"
#include "process/watch.hpp"
#include "protocol/protocol.hpp"
#include "util/raii.hpp"
#include "util/signals.hpp"
#include "util/tools.hpp"

volatile sig_atomic_t n_clients = 0;

namespace {

// on_alarm - the connect timeout ran out: the attempt ends with ETIMEDOUT.
void on_alarm(int) { connect_expired = 1; }

void arm_connect_timeout() {
  if (!connect_timeout) return;
  connect_expired = 0;
  struct sigaction sa {};
  sa.sa_handler = on_alarm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(SIGALRM, &sa, nullptr);
  alarm(static_cast<unsigned>(connect_timeout));
}

void disarm_connect_timeout() {
  if (!connect_timeout) return;
  alarm(0);
  signal(SIGALRM, SIG_DFL);
  connect_expired = 0;
}

// The result of one connection attempt.
enum class attempt { connected, failed, give_up };

// try_address - one connection attempt; connected leaves the socket in *out.
attempt try_address(node_info* node, const connect_target& target, UniqueFd* out) {
  UniqueFd fd(socket(target.addr.family(), SOCK_STREAM, 0));
  if (!fd) {
    Log(1, "socket: %s", strerror(errno));
    return attempt::give_up;
  }
  std::string shown = target.name.empty() ? addr_shown(target.addr) : target.name;
  unsigned port = target.addr.port();
  // level 3: with the failure line below, it reaches the journal by default
  if (port == KESTP_DEFAULT_PORT)
    Log(3, "trying %s...", shown.c_str());
  else
    Log(3, "trying %s, port %u...", shown.c_str(), port);
  arm_connect_timeout();
  int rc = h_connect(&fd, target);
  int e = errno;
  disarm_connect_timeout();
  if (rc == 0) {
    Log(4, "connected");
    *out = std::move(fd);
    return attempt::connected;
  }
  Log(1, "unable to connect to %s:%u: %s", shown.c_str(), port, strerror(e));
  bad_try(&node->addr, strerror(e));
  return attempt::failed;
}

// targets - where host may be reached: its addresses, or, for a name that does not
// resolve here, the name itself when the SOCKS5 server may resolve it.
std::vector<connect_target> targets(const char* host, unsigned short port) {
  std::vector<connect_target> out;
  for (const net_address& a : resolve_host(host, port, resolve_log::announce))
    out.push_back({a, std::string()});
  if (out.empty() && socks_takes_names() && !strchr(host, ':')) {
    Log(4, "%s: no address here, the socks server resolves it", host);
    connect_target t;
    t.addr.set_port(port);
    t.name = host;
    out.push_back(t);
  }
  return out;
}

bool session_ok = false; // the result of the session call0 ran

// call - the body of a calling child: the call busy mark around call0. In poll mode the
// exit status tells the manager how the call went.
void call(node_info* node) {
  if (!bsy_add(&node->addr, 'c')) {
    if (poll_flag) exit(CALL_BUSY);
    return;
  }
  int ran = call0(node);
  bsy_remove(&node->addr, 'c');
  if (poll_flag && !(ran && session_ok)) exit(CALL_FAILED);
}

struct left_over {
  std::string held, busy;
  time_t now;
};

// add_name - one more address to a list of the summary.
void add_name(std::string& list, const node_info* node) {
  char addr[FTNADDR_STR_SIZE];
  ftnaddress_to_str(addr, &node->addr);
  if (!list.empty()) list += ' ';
  list += addr;
}

// qn_left_over - a node whose callable traffic stays because it is held (by a failed
// call or as a Hold node of the nodelist) or busy.
int qn_left_over(node_info* node, void* arg) {
  auto* left = static_cast<left_over*>(arg);
  bool callable = (node->mail_flavour && tolower(node->mail_flavour) != 'h') ||
                  (node->file_flavour && tolower(node->file_flavour) != 'h');
  if (!callable || !node->host_list || *node->host_list == "-") return 0;
  if (node->busy_state)
    add_name(left->busy, node);
  else if ((node->hold_until != 0 && !(node->hold_until < left->now)) ||
           node->nodelist_kind == static_cast<char>(nl_kind::on_hold))
    add_name(left->held, node);
  return 0;
}

// poll_quit - the end of a poll run: 0 when every call ended OK and nothing callable is
// left, else 2 with a one-line summary that reaches the console whatever conlog says.
[[noreturn]] void poll_quit() {
  check_signals(); // the last children's statuses are tallied
  const child_tally& t = reaped_tally();
  left_over left;
  left.now = std::time(nullptr);
  foreach_node(qn_left_over, &left);
  if (t.failed == 0 && t.busy == 0 && left.held.empty() && left.busy.empty()) exit(0);
  char line[1024];
  snprintf(line, sizeof line, "poll: %i call(s), %i failed, %i busy; held: %s; busy: %s",
           t.ok + t.failed + t.busy, t.failed, t.busy, left.held.empty() ? "-" : left.held.c_str(),
           left.busy.empty() ? "-" : left.busy.c_str());
  Log(1, "%s", line);
  if (conlog < 1) fprintf(stderr, "%s\n", line);
  exit(2);
}

// wait_for_calls - poll mode: wait until every calling child has ended or the deadline
// (monotonic seconds) has come; true when the children ended first.
bool wait_for_calls(const timespec& deadline) {
  for (;;) {
    if (n_clients <= 0) return true;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ms = (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1000LL +
                   (deadline.tv_nsec - now.tv_nsec + 999999L) / 1000000L;
    if (ms <= 0) return false;
    if (poll_signals(nullptr, 0, ms > INT_MAX ? INT_MAX : static_cast<int>(ms)) < 0 &&
        errno == EINTR)
      check_signals();
  }
}

// sleep_until - the rest of a wait begun earlier.
void sleep_until(const timespec& deadline) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (now.tv_sec < deadline.tv_sec)
    SLEEP(static_cast<unsigned>(deadline.tv_sec - now.tv_sec));
}

// wait_for_rescan - the rescan delay, cut short when the watch sees new traffic and its
// burst has settled.
void wait_for_rescan(outbound_watch& watch) {
  const watch_ms deadline = watch_now_ms() + static_cast<watch_ms>(rescan_delay) * 1000;
  for (;;) {
    watch_ms now = watch_now_ms();
    watch_ms left = deadline - now;
    if (left <= 0) return;
    watch_ms due = watch.quiet().wait_ms(now);
    if (due == 0) return;
    watch_ms t = due > 0 && due < left ? due : left;
    pollfd p{watch.fd(), POLLIN, 0};
    bool watching = watch.fd() >= 0;
    int rc = poll_signals(watching ? &p : nullptr, watching ? 1 : 0,
                          t > INT_MAX ? INT_MAX : static_cast<int>(t));
    if (rc < 0 && errno == EINTR) {
      check_signals();
      continue;
    }
    if (rc > 0) watch.drain(watch_now_ms());
  }
}

// log_unrouted - traffic that no call will ever take, told once per scan.
void log_unrouted() {
  for (const ftnaddress& fa : q_unrouted()) {
    char addr[FTNADDR_STR_SIZE];
    ftnaddress_to_str(addr, &fa);
    Log(2, "%s: traffic waits, but no node line, default node or nodelist entry routes it", addr);
  }
}

} // namespace

// call0 - try the node's hosts until a connection stands, then run the session.
int call0(node_info* node) {
  char addr_text[FTNADDR_STR_SIZE];
  ftnaddress_to_str(addr_text, &node->addr);
  Log(2, "call to %s", addr_text);
  setproctitle("call to %s", addr_text);
  const char* hosts = node->host_list ? node->host_list->c_str() : "";
  UniqueFd fd;
  std::unique_ptr<transport> io; // null: the plain socket
  for (int i = 1; !fd; ++i) {
    char host[CFG_HOSTNAME_SIZE];
    unsigned short port = 0;
    // a node called inside TLS has a port of its own by default
    int rc = get_host_and_port(i, host, &port, hosts, &node->addr,
                               node->tls_mode == 1 ? TLS_DEFAULT_PORT : 0);
    if (rc == -1) break;
    if (rc == 0) {
      Log(1, "%s: %i: error parsing host list", hosts, i);
      // a list that can never be called counts, so try and hold end its calls
      bad_try(&node->addr, "error parsing host list");
      continue;
    }
    std::vector<connect_target> list = targets(host, port);
    if (list.empty()) {
      Log(1, "%s: unknown host", host);
      bad_try(&node->addr, "Cannot gethostbyname");
      continue;
    }
    for (const connect_target& t : list) {
      attempt a = try_address(node, t, &fd);
      if (a == attempt::give_up) return 0;
      if (a != attempt::connected) continue;
      // a failed handshake is a failed attempt, like a refused connection
      if (node->tls_mode == 1 && !(io = tls_call(fd.get(), node, host))) {
        fd.reset();
        continue;
      }
      break;
    }
  }
  if (!fd) return 0;
  session_ok = protocol(fd.get(), node, std::move(io)) != 0;
  return 1;
}

// clientmgr - the client manager's body.
void clientmgr() {
  install_chld(&n_clients);
  pidcmgr = 0;
  setproctitle("client manager");
  Log(4, "clientmgr started");
  int rescan = 1;
  // Poll mode: when the last call ends before the rescan delay, the outbound is scanned at
  // once, so that -p ends as soon as nothing is left; a node still callable then waits for
  // the rest of the delay (a failing node is not called again at once).
  timespec early_until{0, 0};
  outbound_watch watch;
  if (watch_outbound) watch.start();
  for (;;) {
    check_signals();
    if (checkcfg_flag && client_flag && !server_flag && !poll_flag) checkcfg();
    // Poll mode may only quit on a scan that no calling child could still change:
    // nodes taken since the scan look empty, and a child's failed call leaves its traffic.
    bool settled_scan = false;
    if (rescan) {
      settled_scan = n_clients <= 0;
      nodelist_rescan();
      watch.drain(watch_now_ms()); // what the scan below sees needs no scan of its own
      watch.quiet().reset();
      q_free(Q_SUMMARY);
      if (printq) Log(-1, "scan\r");
      q_scan(Q_SUMMARY);
      log_unrouted();
      rescan = q_not_empty() == nullptr ? 1 : 0;
      if (printq) {
        q_list(stderr, Q_SUMMARY);
        Log(-1, "idle\r");
      }
      if (early_until.tv_sec && !rescan) {
        sleep_until(early_until);
        early_until = {0, 0};
        rescan = 1;
        continue;
      }
      early_until = {0, 0};
    }
    if (n_clients >= max_clients) {
      SLEEP(static_cast<unsigned>(call_delay));
      continue;
    }
    node_info* node = q_next_node();
    if (node && bsy_test(&node->addr, 'b') && bsy_test(&node->addr, 'c')) {
      branch_counted(&n_clients, "client", [node] { call(node); });
      continue;
    }
    if (poll_flag && settled_scan && n_clients <= 0 && q_not_empty() == nullptr) {
      Log(4, "the queue is empty, quitting...");
      poll_quit();
    }
    rescan = 1;
    if (poll_flag && n_clients > 0) {
      timespec deadline;
      clock_gettime(CLOCK_MONOTONIC, &deadline);
      deadline.tv_sec += rescan_delay;
      if (wait_for_calls(deadline)) early_until = deadline;
      continue;
    }
    wait_for_rescan(watch);
  }
}
