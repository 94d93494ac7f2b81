// iptools.cpp - find_port, get_hostname, setsockopts, netname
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

} // namespace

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

// get_hostname - the peer's name, or its dotted address.
char* get_hostname(const struct sockaddr_in* addr, char* buf, size_t size) {
  char name[NI_MAXHOST] = "";
  bool named = false;
  if (backresolv) {
    named = getnameinfo(reinterpret_cast<const struct sockaddr*>(addr), sizeof *addr, name,
                        sizeof name, nullptr, 0, NI_NAMEREQD) == 0;
  }
  if (!named && !inet_ntop(AF_INET, &addr->sin_addr, name, sizeof name)) name[0] = '\0';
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
