// iptools.hpp - ports, peer names, socket mode and the wire names of files
//
// find_port     service name or number to a port; "" is the kestp service or 24554;
//               0 and "%s: incorrect port" (level 1) when it cannot be resolved
// get_hostname  the peer's name: reverse lookup with backresolv, else dotted address
// setsockopts   make a socket non-blocking (failures logged at level 1, not fatal)
// netname       the name a file is announced under: random %08lx.pkt / %08lx.req for
//               mail packets ('m') and requests ('r'), else the quoted base name with
//               weekday bundle extensions (.0#x -> .sux)
#pragma once

#include <netinet/in.h>

#include <cstddef>

inline constexpr const char* KESTP_SERVICE = "kestp";
constexpr unsigned short KESTP_DEFAULT_PORT = 24554;
constexpr int NETNAME_SIZE = 256;  // netname buffer
constexpr int PEER_HOST_SIZE = 65; // buffer callers use for get_hostname

extern const char* const weekext[7];

unsigned short find_port(const char* text);
char* get_hostname(const struct sockaddr_in* addr, char* buf, size_t size);
void setsockopts(int fd);
// netname - kind is the queue entry kind of the file ('m', 'r', ...; 0 for a listed file).
char* netname(char* buf, const char* path, int kind);
