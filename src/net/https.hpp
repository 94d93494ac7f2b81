// https.hpp - outgoing connections, directly or through an HTTP CONNECT proxy and SOCKS
//
// h_connect      connect a socket to the target: directly, through the `proxy' tunnel,
//                through the `socks' server (SOCKS4, or SOCKS5 with no authentication or
//                with user name and password), or through the proxy to the SOCKS server
// enbase64       Base64 of a text (the proxy credentials)
// connect_expired  set by the calling child's SIGALRM handler when connect-timeout rings
//
// A target is an address of either family, or (SOCKS5 with socks-remote-names) a host
// name that the SOCKS server resolves: HTTP CONNECT names "[v6]:port", SOCKS5 sends
// address type 4 for IPv6 and 3 for a name, SOCKS4 refuses an IPv6 target ("socks4
// cannot reach the IPv6 address %s", EAFNOSUPPORT). The proxy and SOCKS hosts may be
// IPv6 literals in brackets or names of either family.
//
// Diagnostics (all through Log): "%s: unknown proxy host", "%s: unknown socks host",
// "Unable to connect to proxy server %s:%d", "Unable to connect to socks server %s:%d",
// "connected to proxy %s:%d", "proxy timeout...", "Connection closed by proxy...",
// "Connection rejected by proxy (%s)", "connected to socks%c %s:%d", "socks timeout...",
// "connection closed by socks server...", "Auth. method not supported by socks5 server",
// "Socks5, Auth=%d", "Authentication failed (socks5 returns %02X%02X)",
// "connection rejected by socks4 server (%d)", the SOCKS5 reply texts, "socks4 cannot
// reach the IPv6 address %s",
// "Bad reply (version 0x%02X) from socks5 server", "%s: incorrect port", "socket: %s".
// Credentials are never logged.
#pragma once

#include <csignal>
#include <string>

#include "net/iptools.hpp"
#include "util/raii.hpp"

// socks_takes_names - SOCKS5 is configured and may be handed names (socks-remote-names).
bool socks_takes_names();

// connect_expired - the caller clears it before arming the connect-timeout alarm and its
// SIGALRM handler sets it; every wait inside h_connect then ends the attempt with ETIMEDOUT.
extern volatile sig_atomic_t connect_expired;

// connect_target - where a call goes: addr, or the host name when name is not empty
// (then only addr's port counts).
struct connect_target {
  net_address addr;
  std::string name;
};

// h_connect - connect *so to target; 0 = connected (directly or through the tunnel), else
// non-zero with errno: the connect error, EACCES for a refused or broken proxy or SOCKS
// dialogue, EHOSTUNREACH for a proxy or SOCKS host that does not resolve, ETIMEDOUT when
// connect_expired was set. *so may be replaced by a new socket while several addresses of
// a proxy or SOCKS host are tried; the caller closes whatever *so holds afterwards. The
// socket's file status flags are the same on return as on entry.
int h_connect(UniqueFd* so, const connect_target& target);

// enbase64 - standard Base64 (with '=' padding) of str into out, terminated; out holds
// 4 * ceil(strlen(str) / 3) + 1 bytes. Returns out, or nullptr when str is nullptr.
char* enbase64(const char* str, char* out);
