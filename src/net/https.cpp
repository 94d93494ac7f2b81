// https.cpp - outgoing connections through an HTTP CONNECT proxy and SOCKS4/SOCKS5
//
// The settings `proxy' and `socks' read "host[:port][/user/password]". A proxy with
// credentials sends "user:password" in Base64 as basic authorization; a SOCKS setting
// with a slash part speaks SOCKS5 (methods: none, or user name and password), without
// one SOCKS4. With both settings the proxy is asked for a tunnel to the SOCKS server.
//
// The socket is switched to non-blocking mode for the whole dialogue, so that every wait
// (the connect itself, each reply byte, a full send buffer) is a ppoll that lets the
// signals of check_signals() and the connect-timeout alarm through at one point only:
// no signal can slip in between looking at the flags and starting to wait. Replies are
// read one byte at a time so that nothing of the tunnelled session is consumed.
// Diagnostics are listed in https.hpp.
#include "net/https.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "util/signals.hpp"
#include "util/tools.hpp"

volatile sig_atomic_t connect_expired = 0;

namespace {

constexpr int DEFAULT_PROXY_PORT = 3128;
constexpr int DEFAULT_SOCKS_PORT = 1080;
constexpr size_t REPLY_MAX = 256; // reply bytes looked at

// forget - overwrite a copy of the credentials before it is released.
void forget(std::string& s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

// One parsed `proxy' or `socks' setting.
struct hop_spec {
  std::string hostport; // the text before the slash part, as configured
  std::string host;
  int port = 0;
  bool has_port = false;
  bool has_creds = false; // a slash part is present (possibly empty)
  std::string creds;      // the text after the first slash
  ~hop_spec() { forget(creds); }
};

// Results of reading one reply byte.
enum read_result { RD_OK, RD_TIMEOUT, RD_CLOSED, RD_EXPIRED };

// parse_hop - split a setting into host, port and credentials; 0 on an unusable port.
int parse_hop(const char* text, int default_port, hop_spec* hop) {
  std::string s(text);
  size_t slash = s.find('/');
  if (slash != std::string::npos) {
    hop->has_creds = true;
    hop->creds = s.substr(slash + 1);
    forget(s);
    s = std::string(text, slash);
  }
  hop->hostport = s;
  std::optional<std::string> port_text;
  hop->port = default_port;
  if (!split_host_port(s, &hop->host, &port_text)) {
    Log(1, "%s: incorrect port", hop->hostport.c_str());
    return 0;
  }
  if (!port_text) return 1;
  const std::string& p = *port_text;
  long value = 0;
  bool ok = !p.empty() && p.size() <= 5;
  for (char c : p) {
    if (!isdigit(static_cast<unsigned char>(c))) ok = false;
    else value = value * 10 + (c - '0');
  }
  if (!ok || value < 1 || value > 65535) {
    Log(1, "%s: incorrect port", hop->hostport.c_str());
    return 0;
  }
  hop->port = static_cast<int>(value);
  hop->has_port = true;
  return 1;
}

// blocked_signals - the signals whose flags a wait must not miss.
sigset_t blocked_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGALRM, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&set, sig);
  return set;
}

// remaining_ms - milliseconds left until deadline (never below 0).
long remaining_ms(const timespec& deadline) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  long ms = (deadline.tv_sec - now.tv_sec) * 1000L + (deadline.tv_nsec - now.tv_nsec) / 1000000L;
  return ms < 0 ? 0 : ms;
}

// wait_fd - wait up to timeout seconds (below 1: no limit) for events on fd, acting on
// signals as they come; 1 ready, 0 timed out, -1 error (ETIMEDOUT: connect_expired).
int wait_fd(int fd, short events, int timeout) {
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += timeout;
  sigset_t block = blocked_signals();
  for (;;) {
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &block, &old);
    if (pending_break_signal || connect_expired) {
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      check_signals(); // a break signal ends the process here
      if (connect_expired) {
        errno = ETIMEDOUT;
        return -1;
      }
      continue;
    }
    timespec ts{};
    timespec* tsp = nullptr;
    if (timeout >= 1) {
      long ms = remaining_ms(deadline);
      ts.tv_sec = ms / 1000;
      ts.tv_nsec = (ms % 1000) * 1000000L;
      tsp = &ts;
    }
    pollfd p{fd, events, 0};
    int rc = ppoll(&p, 1, tsp, &old);
    int e = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc > 0) return 1;
    if (rc == 0) return 0;
    if (e != EINTR) {
      errno = e;
      return -1;
    }
    check_signals();
  }
}

// read_byte - one reply byte, awaited for at most nettimeout seconds.
read_result read_byte(int fd, unsigned char* c) {
  for (;;) {
    int w = wait_fd(fd, POLLIN, nettimeout);
    if (w == 0) return RD_TIMEOUT;
    if (w < 0) return (errno == ETIMEDOUT && connect_expired) ? RD_EXPIRED : RD_CLOSED;
    ssize_t n = recv(fd, c, 1, 0);
    if (n == 1) return RD_OK;
    if (n == 0) return RD_CLOSED;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return RD_CLOSED;
  }
}

// read_bytes - exactly n reply bytes into buf; RD_OK or the first failure.
read_result read_bytes(int fd, unsigned char* buf, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    read_result r = read_byte(fd, buf + i);
    if (r != RD_OK) return r;
  }
  return RD_OK;
}

// send_all - the whole request, each full send buffer awaited for nettimeout; 0 or -1.
int send_all(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n > 0) {
      p += n;
      len -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      int w = wait_fd(fd, POLLOUT, nettimeout);
      if (w > 0) continue;
      if (w == 0) errno = ETIMEDOUT;
      return -1;
    }
    if (n == 0) errno = EPIPE;
    return -1;
  }
  return 0;
}

// fail_read - log a failed reply read the way the dialogue names it; always -1.
int fail_read(read_result r, const char* timeout_text, const char* closed_text) {
  if (r == RD_EXPIRED) {
    errno = ETIMEDOUT;
    return -1;
  }
  if (r == RD_TIMEOUT) Log(4, "%s", timeout_text);
  else Log(2, "%s", closed_text);
  errno = EACCES;
  return -1;
}

// fail_send - a request that could not be sent ends the dialogue like a closed peer.
int fail_send(const char* closed_text) {
  if (errno == ETIMEDOUT && connect_expired) return -1;
  Log(2, "%s", closed_text);
  errno = EACCES;
  return -1;
}

// connect_fd - connect the non-blocking fd, waiting without limit (the kernel's own
// connect timeout, or the connect-timeout alarm, ends a hopeless attempt); 0 or -1.
int connect_fd(int fd, const net_address& a) {
  if (connect(fd, a.sa(), a.len) == 0) return 0;
  if (errno != EINPROGRESS && errno != EINTR && errno != EALREADY) return -1;
  if (errno == EINTR) check_signals();
  if (wait_fd(fd, POLLOUT, 0) < 0) return -1;
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
  if (err != 0) {
    errno = err;
    return -1;
  }
  return 0;
}

// nonblocking_guard - non-blocking mode for the dialogue; the socket that *so holds when
// the guard goes gets the status flags the first one had.
class nonblocking_guard {
public:
  explicit nonblocking_guard(UniqueFd* so) : so_(so), flags_(fcntl(so->get(), F_GETFL)) {
    if (flags_ >= 0) fcntl(so_->get(), F_SETFL, flags_ | O_NONBLOCK);
  }
  nonblocking_guard(const nonblocking_guard&) = delete;
  nonblocking_guard& operator=(const nonblocking_guard&) = delete;
  ~nonblocking_guard() {
    int e = errno;
    if (flags_ >= 0 && *so_) fcntl(so_->get(), F_SETFL, flags_);
    errno = e;
  }

private:
  UniqueFd* so_;
  int flags_;
};

// replace_socket - a fresh socket of the family in place of *so; 0 or -1.
int replace_socket(UniqueFd* so, int family) {
  UniqueFd fd(socket(family, SOCK_STREAM, 0));
  if (!fd) {
    Log(1, "socket: %s", strerror(errno));
    return -1;
  }
  int flags = fcntl(so->get(), F_GETFL);
  if (flags >= 0) fcntl(fd.get(), F_SETFL, flags);
  *so = std::move(fd);
  return 0;
}

// socket_family - the family *so was made for.
int socket_family(const UniqueFd& so) {
  int family = AF_INET;
  socklen_t len = sizeof family;
  if (getsockopt(so.get(), SOL_SOCKET, SO_DOMAIN, &family, &len) != 0) family = AF_INET;
  return family;
}

// reach_hop - connect *so to the proxy or SOCKS host, trying each of its addresses on a
// fresh socket of its family; 0 or -1.
int reach_hop(UniqueFd* so, const hop_spec& hop, const char* what) {
  std::vector<net_address> addrs =
      resolve_host(hop.host.c_str(), static_cast<unsigned short>(hop.port));
  if (addrs.empty()) {
    Log(1, "%s: unknown %s host", hop.host.c_str(), what);
    errno = EHOSTUNREACH;
    return -1;
  }
  int last_error = ECONNREFUSED;
  bool fresh = true; // *so has not been used for an attempt yet
  for (const net_address& a : addrs) {
    if ((!fresh || socket_family(*so) != a.family()) && replace_socket(so, a.family()) != 0) {
      last_error = errno;
      break;
    }
    fresh = false;
    if (connect_fd(so->get(), a) == 0) return 0;
    last_error = errno;
    if (last_error == ETIMEDOUT && connect_expired) break;
  }
  if (!(last_error == ETIMEDOUT && connect_expired))
    Log(2, "Unable to connect to %s server %s", what, hostport_text(hop.host, hop.port).c_str());
  errno = last_error;
  return -1;
}

// target_text - the target as CONNECT names it: "192.0.2.7:24554", "[2001:db8::5]:24554".
std::string target_text(const connect_target& t) {
  return hostport_text(t.name.empty() ? addr_text(t.addr) : t.name, t.addr.port());
}

// printable - a reply text fit for the log: control characters shown as '.'.
std::string printable(const char* s) {
  std::string out(s);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '.';
  return out;
}

// http_tunnel - ask the proxy on fd for a tunnel to the SOCKS server or the target.
int http_tunnel(int fd, const hop_spec& px, const hop_spec* sk, const connect_target& target) {
  std::string req = "CONNECT ";
  if (sk) {
    req += sk->hostport;
    if (!sk->has_port) req += ":1080";
  } else {
    req += target_text(target);
  }
  req += " HTTP/1.0\r\n";
  if (px.has_creds && !px.creds.empty()) {
    std::string userpass = px.creds;
    size_t slash = userpass.find('/');
    if (slash != std::string::npos) userpass[slash] = ':';
    std::string encoded(4 * ((userpass.size() + 2) / 3) + 1, '\0');
    enbase64(userpass.c_str(), encoded.data());
    req += "Proxy-Authorization: basic ";
    req += encoded.c_str();
    req += "\r\n";
    forget(userpass);
    forget(encoded);
  }
  req += "\r\n";
  int sent = send_all(fd, req.data(), req.size());
  forget(req);
  if (sent != 0) return fail_send("Connection closed by proxy...");

  char buf[REPLY_MAX + 1];
  size_t n = 0;
  while (n < REPLY_MAX) {
    unsigned char c;
    read_result r = read_byte(fd, &c);
    if (r != RD_OK) return fail_read(r, "proxy timeout...", "Connection closed by proxy...");
    buf[n++] = static_cast<char>(c);
    if ((n >= 4 && memcmp(buf + n - 4, "\r\n\r\n", 4) == 0) ||
        (n >= 2 && memcmp(buf + n - 2, "\n\n", 2) == 0))
      break;
  }
  buf[n] = '\0';
  if (char* lf = strchr(buf, '\n')) {
    *lf = '\0';
    if (lf > buf && lf[-1] == '\r') lf[-1] = '\0';
  }
  if (strstr(buf, " 200 ")) return 0;
  Log(2, "Connection rejected by proxy (%s)", printable(buf).c_str());
  errno = EACCES;
  return -1;
}

// socks5_reply_text - the log text of a failed SOCKS5 reply code.
std::string socks5_reply_text(int code) {
  static const char* const texts[] = {
      nullptr,
      "general SOCKS5 server failure",
      "connection not allowed by ruleset (socks5)",
      "Network unreachable (socks5)",
      "Host unreachable (socks5)",
      "Connection refused (socks5)",
      "TTL expired (socks5)",
      "Command not supported by socks5",
      "Address type not supported",
  };
  if (code >= 1 && code <= 8) return texts[code];
  char buf[64];
  snprintf(buf, sizeof buf, "Unknown reply (0x%02X) from socks5 server", code);
  return buf;
}

const char SOCKS_TIMEOUT[] = "socks timeout...";
const char SOCKS_CLOSED[] = "connection closed by socks server...";

// socks4_dialogue - CONNECT request of SOCKS4 with an empty user id.
int socks4_dialogue(int fd, const connect_target& target) {
  const auto* sin = reinterpret_cast<const sockaddr_in*>(&target.addr.ss);
  unsigned char req[9] = {4, 1};
  memcpy(req + 2, &sin->sin_port, 2);
  memcpy(req + 4, &sin->sin_addr, 4);
  req[8] = 0;
  if (send_all(fd, req, sizeof req) != 0) return fail_send(SOCKS_CLOSED);
  unsigned char rep[8];
  read_result r = read_bytes(fd, rep, sizeof rep);
  if (r != RD_OK) return fail_read(r, SOCKS_TIMEOUT, SOCKS_CLOSED);
  if (rep[1] == 90) return 0;
  Log(2, "connection rejected by socks4 server (%d)", rep[1]);
  errno = EACCES;
  return -1;
}

// socks5_auth - method negotiation and, when chosen, the user name and password.
int socks5_auth(int fd, const hop_spec& sk) {
  unsigned char hello[4] = {5, 1, 0, 0};
  size_t hello_len = 3;
  if (!sk.creds.empty()) {
    hello[1] = 2;
    hello[3] = sk.creds.find('/') != std::string::npos ? 2 : 1;
    hello_len = 4;
  }
  if (send_all(fd, hello, hello_len) != 0) return fail_send(SOCKS_CLOSED);
  unsigned char rep[2] = {0, 0};
  read_result r = read_bytes(fd, rep, 2);
  if (r == RD_EXPIRED) return fail_read(r, SOCKS_TIMEOUT, SOCKS_CLOSED);
  if (r != RD_OK || rep[1] > 2) {
    Log(1, "Auth. method not supported by socks5 server");
    errno = EACCES;
    return -1;
  }
  Log(6, "Socks5, Auth=%d", rep[1]);
  if (rep[1] == 1) {
    // no GSSAPI exchange here: going on would send the request unauthenticated
    Log(1, "Auth. method not supported by socks5 server");
    errno = EACCES;
    return -1;
  }
  if (rep[1] != 2) return 0;

  size_t slash = sk.creds.find('/');
  std::string user = sk.creds.substr(0, slash);
  std::string pass = slash == std::string::npos ? std::string() : sk.creds.substr(slash + 1);
  user = cut_string(user, 255);
  pass = cut_string(pass, 255);
  std::string req;
  req += '\1';
  req += static_cast<char>(user.size());
  req += user;
  req += static_cast<char>(pass.size());
  req += pass;
  int sent = send_all(fd, req.data(), req.size());
  forget(req);
  forget(user);
  forget(pass);
  if (sent != 0) return fail_send(SOCKS_CLOSED);
  unsigned char ack[2] = {0, 0};
  r = read_bytes(fd, ack, 2);
  if (r == RD_EXPIRED) return fail_read(r, SOCKS_TIMEOUT, SOCKS_CLOSED);
  if (r != RD_OK || ack[1] != 0) {
    Log(1, "Authentication failed (socks5 returns %02X%02X)", ack[0], ack[1]);
    errno = EACCES;
    return -1;
  }
  return 0;
}

// socks5_request - the CONNECT request: address type 1 (IPv4), 4 (IPv6) or 3 (a name).
std::string socks5_request(const connect_target& t) {
  std::string req = {5, 1, 0};
  if (!t.name.empty()) {
    req += '\3';
    req += static_cast<char>(t.name.size());
    req += t.name;
  } else if (t.addr.family() == AF_INET6) {
    req += '\4';
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&t.addr.ss);
    req.append(reinterpret_cast<const char*>(&s6->sin6_addr), 16);
  } else {
    req += '\1';
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&t.addr.ss);
    req.append(reinterpret_cast<const char*>(&sin->sin_addr), 4);
  }
  unsigned short port = htons(t.addr.port());
  req.append(reinterpret_cast<const char*>(&port), 2);
  return req;
}

// socks5_dialogue - authentication, then the CONNECT request.
int socks5_dialogue(int fd, const hop_spec& sk, const connect_target& target) {
  if (socks5_auth(fd, sk) != 0) return -1;
  std::string req = socks5_request(target);
  if (send_all(fd, req.data(), req.size()) != 0) return fail_send(SOCKS_CLOSED);

  unsigned char rep[REPLY_MAX];
  size_t n = 0, need = 4;
  while (n < need && n < REPLY_MAX) {
    read_result r = read_byte(fd, rep + n);
    if (r != RD_OK) return fail_read(r, SOCKS_TIMEOUT, SOCKS_CLOSED);
    ++n;
    if (n == 1 && rep[0] != 5) {
      Log(2, "Bad reply (version 0x%02X) from socks5 server", rep[0]);
      errno = EACCES;
      return -1;
    }
    if (n == 4) {
      switch (rep[3]) {
      case 1: need = 10; break;
      case 3: need = 5; break; // the name length comes next
      case 4: need = 22; break;
      default: need = 7; break;
      }
    } else if (n == 5 && rep[3] == 3) {
      need = 7 + static_cast<size_t>(rep[4]);
    }
  }
  if (rep[1] == 0) return 0;
  Log(2, "%s", socks5_reply_text(rep[1]).c_str());
  errno = EACCES;
  return -1;
}

} // namespace

// enbase64 - Base64 of str into out.
char* enbase64(const char* str, char* out) {
  static const char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (!str) return nullptr;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(str);
  size_t len = strlen(str);
  char* o = out;
  size_t i = 0;
  for (; i + 2 < len; i += 3) {
    unsigned v = (s[i] << 16) | (s[i + 1] << 8) | s[i + 2];
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = alphabet[(v >> 6) & 63];
    *o++ = alphabet[v & 63];
  }
  if (i < len) {
    unsigned v = s[i] << 16;
    if (i + 1 < len) v |= s[i + 1] << 8;
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = i + 1 < len ? alphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  *o = '\0';
  return out;
}

// socks_takes_names - names may go to a SOCKS5 server.
bool socks_takes_names() { return socks_remote_names && socks[0] && strchr(socks, '/'); }

// h_connect - connect *so to target, through the configured proxy and SOCKS server.
int h_connect(UniqueFd* so, const connect_target& target) {
  nonblocking_guard guard(so);
  if (!target.name.empty() && !socks_takes_names()) {
    errno = EHOSTUNREACH;
    return -1;
  }
  if (!proxy[0] && !socks[0]) return connect_fd(so->get(), target.addr);

  hop_spec px, sk;
  if (proxy[0] && !parse_hop(proxy, DEFAULT_PROXY_PORT, &px)) {
    errno = EINVAL;
    return -1;
  }
  if (socks[0] && !parse_hop(socks, DEFAULT_SOCKS_PORT, &sk)) {
    errno = EINVAL;
    return -1;
  }
  if (socks[0] && !sk.has_creds && target.addr.family() == AF_INET6) {
    Log(1, "socks4 cannot reach the IPv6 address %s", addr_shown(target.addr).c_str());
    errno = EAFNOSUPPORT;
    return -1;
  }

  if (proxy[0]) {
    if (reach_hop(so, px, "proxy") != 0) return -1;
    Log(4, "connected to proxy %s", hostport_text(px.host, px.port).c_str());
    if (http_tunnel(so->get(), px, socks[0] ? &sk : nullptr, target) != 0) return -1;
    if (!socks[0]) return 0;
  } else if (reach_hop(so, sk, "socks") != 0) {
    return -1;
  }

  Log(4, "connected to socks%c %s", sk.has_creds ? '5' : '4',
      hostport_text(sk.host, sk.port).c_str());
  return sk.has_creds ? socks5_dialogue(so->get(), sk, target)
                      : socks4_dialogue(so->get(), target);
}
