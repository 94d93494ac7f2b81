// iptools.hpp - addresses, the resolver, ports, peer names, socket mode and wire names
//
// net_address      one IPv4 or IPv6 socket address; an IPv4-mapped IPv6 address is kept
//                  as the IPv4 address it carries, so it is shown and compared as IPv4
// addr_text        the address alone: "192.0.2.7", "2001:db8::5"
// addr_shown       as log lines show it: "192.0.2.7", "[2001:db8::5]"
// host_shown       a host text as log lines show it: brackets around an IPv6 literal
// numeric_host     the address text of a host written as a number (any IPv4 form the
//                  resolver takes as one, "127.1" too, or an IPv6 literal); none for a name
// hostport_text    "host:port", "[v6]:port"
// split_host_port  "host", "host:port", "[v6]", "[v6]:port" into host and port text
// resolve_host     the addresses of a host, both families, in the resolver's order; a
//                  numeric address gives itself without a lookup; "resolving `%s'..."
//                  (level 5) before a lookup when asked to announce it
// peer_address     getpeername as a net_address
// find_port        service name or number to a port; "" is the kestp service or 24554;
//                  0 and "%s: incorrect port" (level 1) when it cannot be resolved
// get_hostname     the peer's name: reverse lookup with backresolv, else its address
// setsockopts      make a socket non-blocking (failures logged at level 1, not fatal)
// netname          the name a file is announced under: random %08lx.pkt / %08lx.req for
//                  mail packets ('m') and requests ('r'), else the quoted base name with
//                  weekday bundle extensions (.0#x -> .sux)
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

inline constexpr const char* KESTP_SERVICE = "kestp";
constexpr unsigned short KESTP_DEFAULT_PORT = 24554;
constexpr int NETNAME_SIZE = 256;  // netname buffer
constexpr int PEER_HOST_SIZE = 65; // buffer callers use for get_hostname

extern const char* const weekext[7];

// net_address - IPv4 0.0.0.0 port 0 until set.
struct net_address {
  sockaddr_storage ss{};
  socklen_t len = 0;

  net_address();
  // from - copy a socket address of either family (mapped IPv6 becomes IPv4); false for
  // any other family, which leaves the address as it was.
  bool from(const sockaddr* sa, socklen_t salen);
  int family() const { return ss.ss_family; }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
  unsigned short port() const;
  void set_port(unsigned short port);
  // same_host - the same IP address, ports aside.
  bool same_host(const net_address& o) const;
};

std::string addr_text(const net_address& a);
std::string addr_shown(const net_address& a);
std::string host_shown(const char* host);
std::optional<std::string> numeric_host(const char* host);
std::string hostport_text(const std::string& host, unsigned port);

// split_host_port - false for a bracket that is not closed or is followed by anything
// but ":port"; port is empty when the word names none.
bool split_host_port(const std::string& word, std::string* host,
                     std::optional<std::string>* port);

enum class resolve_log { quiet, announce };
std::vector<net_address> resolve_host(const char* host, unsigned short port,
                                      resolve_log log = resolve_log::quiet);
// peer_address - ip: out holds the peer; other_family (a local socket): out is left as
// it was; failed: getpeername failed (errno kept).
enum class peer_result { ip, other_family, failed };
peer_result peer_address(int fd, net_address* out);

unsigned short find_port(const char* text);
char* get_hostname(const net_address* addr, char* buf, size_t size);
void setsockopts(int fd);
// netname - kind is the queue entry kind of the file ('m', 'r', ...; 0 for a listed file).
char* netname(char* buf, const char* path, int kind);
