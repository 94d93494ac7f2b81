// iptools.cpp - addresses and the resolver, find_port, get_hostname, setsockopts, netname
//
// Every host name of the program (host lists, the address check, proxies, the default
// node, listen lines) is looked up here, for both families at once.
//
// Diagnostics (level 1): "%s: incorrect port", "ioctl (FIONBIO): %s", "fcntl: %s".
#include "net/iptools.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/settings.hpp"
#include "util/tools.hpp"

const char* const weekext[7] = {"su", "mo", "tu", "we", "th", "fr", "sa"};

namespace {

constexpr size_t NETNAME_CUT = 254;

// parse_numeric - a dotted IPv4 address (beginning with a digit) or an IPv6 literal.
bool parse_numeric(const char* host, net_address* out) {
  if (isdigit(static_cast<unsigned char>(host[0]))) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    if (inet_aton(host, &sin.sin_addr))
      return out->from(reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
  }
  if (!strchr(host, ':')) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return false;
  bool ok = out->from(res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  return ok;
}

} // namespace

// numeric_host - the address a host written as a number stands for, as text.
std::optional<std::string> numeric_host(const char* host) {
  net_address a;
  if (!parse_numeric(host, &a)) return std::nullopt;
  return addr_text(a);
}

net_address::net_address() {
  auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
  sin->sin_family = AF_INET;
  len = sizeof(sockaddr_in);
}

// net_address::from - either family; an IPv4-mapped IPv6 address as IPv4.
bool net_address::from(const sockaddr* sa, socklen_t salen) {
  if (sa->sa_family == AF_INET && salen >= sizeof(sockaddr_in)) {
    ss = {};
    memcpy(&ss, sa, sizeof(sockaddr_in));
    len = sizeof(sockaddr_in);
    return true;
  }
  if (sa->sa_family != AF_INET6 || salen < sizeof(sockaddr_in6)) return false;
  const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
  ss = {};
  if (IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = s6->sin6_port;
    memcpy(&sin->sin_addr, s6->sin6_addr.s6_addr + 12, 4);
    len = sizeof(sockaddr_in);
    return true;
  }
  memcpy(&ss, sa, sizeof(sockaddr_in6));
  len = sizeof(sockaddr_in6);
  return true;
}

unsigned short net_address::port() const {
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
}

void net_address::set_port(unsigned short port) {
  if (family() == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(port);
  else
    reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(port);
}

// net_address::same_host - the IP addresses are equal (the scope of a link-local one too).
bool net_address::same_host(const net_address& o) const {
  if (family() != o.family()) return false;
  if (family() == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    const auto* b = reinterpret_cast<const sockaddr_in6*>(&o.ss);
    return memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0 &&
           a->sin6_scope_id == b->sin6_scope_id;
  }
  return reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr.s_addr ==
         reinterpret_cast<const sockaddr_in*>(&o.ss)->sin_addr.s_addr;
}

// addr_text - the numeric form of the address.
std::string addr_text(const net_address& a) {
  char buf[NI_MAXHOST] = "";
  if (getnameinfo(a.sa(), a.len, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0) buf[0] = '\0';
  return buf;
}

// addr_shown - the numeric form, an IPv6 address in brackets.
std::string addr_shown(const net_address& a) {
  return a.family() == AF_INET6 ? "[" + addr_text(a) + "]" : addr_text(a);
}

// host_shown - host names and IPv4 addresses as they are, IPv6 literals in brackets.
std::string host_shown(const char* host) {
  return strchr(host, ':') ? "[" + std::string(host) + "]" : std::string(host);
}

// hostport_text - host and port, the host in brackets when it is an IPv6 literal.
std::string hostport_text(const std::string& host, unsigned port) {
  return host_shown(host.c_str()) + ":" + std::to_string(port);
}

// split_host_port - host[:port] or [v6][:port].
bool split_host_port(const std::string& word, std::string* host,
                     std::optional<std::string>* port) {
  port->reset();
  if (!word.empty() && word[0] == '[') {
    size_t close = word.find(']');
    if (close == std::string::npos) return false;
    *host = word.substr(1, close - 1);
    if (close + 1 == word.size()) return true;
    if (word[close + 1] != ':') return false;
    *port = word.substr(close + 2);
    return true;
  }
  size_t colon = word.find(':');
  *host = word.substr(0, colon);
  if (colon != std::string::npos) *port = word.substr(colon + 1);
  return true;
}

// resolve_host - the host's addresses with the port set, duplicates dropped.
std::vector<net_address> resolve_host(const char* host, unsigned short port, resolve_log log) {
  std::vector<net_address> out;
  net_address a;
  if (parse_numeric(host, &a)) {
    a.set_port(port);
    out.push_back(a);
    return out;
  }
  if (log == resolve_log::announce) Log(5, "resolving `%s'...", host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (!*host || getaddrinfo(host, nullptr, &hints, &res) != 0) return out;
  for (addrinfo* r = res; r; r = r->ai_next) {
    if (!a.from(r->ai_addr, r->ai_addrlen)) continue;
    a.set_port(port);
    bool seen = false;
    for (const auto& x : out) seen = seen || x.same_host(a);
    if (!seen) out.push_back(a);
  }
  freeaddrinfo(res);
  return out;
}

// peer_address - the socket's peer.
peer_result peer_address(int fd, net_address* out) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return peer_result::failed;
  return out->from(reinterpret_cast<const sockaddr*>(&ss), len) ? peer_result::ip
                                                                 : peer_result::other_family;
}

// find_port - a service name of the services database, or a decimal port number.
unsigned short find_port(const char* text) {
  if (!text) text = "";
  struct servent se {};
  struct servent* found = nullptr;
  char buf[1024];
  getservbyname_r(*text ? text : KESTP_SERVICE, "tcp", &se, buf, sizeof buf, &found);
  if (found) return ntohs(static_cast<unsigned short>(found->s_port));
  if (!*text) return KESTP_DEFAULT_PORT;
  if (isdigit(static_cast<unsigned char>(*text))) {
    // A number that is no TCP port is as unusable as an unknown name.
    long v = strtol(text, nullptr, 10);
    if (v > 0 && v <= 65535) return static_cast<unsigned short>(v);
  }
  Log(1, "%s: incorrect port", text);
  return 0;
}

// get_hostname - the peer's name, or its address.
char* get_hostname(const net_address* addr, char* buf, size_t size) {
  char name[NI_MAXHOST] = "";
  bool named = false;
  if (backresolv)
    named = getnameinfo(addr->sa(), addr->len, name, sizeof name, nullptr, 0, NI_NAMEREQD) == 0;
  if (!named) strnzcpy(name, addr_text(*addr).c_str(), sizeof name);
  strnzcpy(buf, name, size);
  return buf;
}

// setsockopts - non-blocking, by the ioctl and by the status flags.
void setsockopts(int fd) {
  int on = 1;
  if (ioctl(fd, FIONBIO, &on) < 0) Log(1, "ioctl (FIONBIO): %s", strerror(errno));
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) Log(1, "fcntl: %s", strerror(errno));
}

// netname - the wire name of a file about to be announced.
char* netname(char* buf, const char* path, int kind) {
  if (kind == 'm' || kind == 'r') {
    snprintf(buf, NETNAME_SIZE, kind == 'm' ? "%08lx.pkt" : "%08lx.req", rnd() & 0xffffffffUL);
    return buf;
  }
  const char* colon = strrchr(path, ':');
  const char* slash = strrchr(path, '/');
  const char* bslash = strrchr(path, '\\');
  const char* sep = (slash && bslash) ? (slash > bslash ? slash : bslash) : (slash ? slash : bslash);
  if (!sep || (colon && sep < colon)) sep = colon;
  std::string name = cut_string(sep ? sep + 1 : path, NETNAME_CUT);

  // Bundles named by weekday number (.0#x ... .6#x) travel with the weekday letters.
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && name.size() - dot - 1 == 3 && name[dot + 1] >= '0' &&
      name[dot + 1] <= '6' && name[dot + 2] == '#') {
    name.replace(dot + 1, 2, weekext[name[dot + 1] - '0']);
  }
  std::string quoted = cut_string(strquote(name, SQ_CNTRL | SQ_SPACE), NETNAME_CUT);
  // Never leave half of a \xHH sequence at the cut: the peer would read another name.
  size_t esc = quoted.rfind('\\');
  if (esc != std::string::npos && quoted.size() - esc < 4) quoted.resize(esc);
  strnzcpy(buf, quoted.c_str(), NETNAME_SIZE);
  return buf;
}
