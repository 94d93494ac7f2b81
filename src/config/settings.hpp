// settings.hpp - process-wide settings of kestd
//
// Every configuration keyword sets one of these globals (the reader in readcfg.cpp
// fills them; every module may read them). The command-line switches of the entry
// point live here too. Strings are NUL-terminated and cut to their buffer size.
// This header is a leaf: it includes nothing else of the project.
//
// Each setting is written once, as a row of KESTD_SETTINGS below; the declarations
// here, the storage and the defaults of settings_reset() in settings.cpp and the
// keyword table of readcfg.cpp are all expanded from it. To add a setting, add one row;
// nothing else needs to change unless it wants a reader of its own. The row kinds:
//
//   TEXT(var, size, default, keyword, kind)   char var[size]; kind 0 plain text (cut to
//                                              the buffer), 'f' a file name, 'd' an
//                                              existing directory (paths cut to 4094),
//                                              'p' a TCP port (1..65535 or a service)
//   NUMBER(var, default, keyword, lo, hi)     int; a decimal word within [lo, hi], where
//                                              CFG_NOBOUND stands for no bound
//   SWITCH(var, keyword)                      int, default 0; the keyword alone sets 1
//   FACILITY(var, default, keyword)           int; a syslog facility name
//   KEYWORD(keyword, reader, arg)             no setting: a keyword whose reader (in
//                                              config/) fills a table or reads a file
//   INTERNAL(type, var, default)              no keyword (command line, derived values)
//
// The rows stand in the keyword table's documented order: a new keyword goes after the
// last keyword row (before the command line), a new INTERNAL one anywhere.
#pragma once

#include <sys/types.h>

// Sizes of the string settings (whole buffers, terminator included).
constexpr int MAXPATHLEN_K = 4096;   // paths: at most 4094 characters are kept
constexpr int SYSINFO_SIZE = 120;    // sysname, sysop, location, nodeinfo
constexpr int PORTNAME_SIZE = 80;    // iport, oport
constexpr int PROXY_SIZE = 104;      // proxy, socks
constexpr int ROOT_DOMAIN_SIZE = 64; // root-domain
constexpr int TLS_CIPHERS_SIZE = 512; // tls-ciphers

// Bound of a NUMBER row that does not limit the value.
constexpr int CFG_NOBOUND = 2147483647;

// Built-in default of root-domain.
inline constexpr const char* DEFAULT_ROOT_DOMAIN = "fidonet.net";

#define KESTD_SETTINGS(TEXT, NUMBER, SWITCH, FACILITY, KEYWORD, INTERNAL)                     \
  KEYWORD("passwords", passwords, 0)                                                          \
  KEYWORD("include", include, 0)                                                              \
  TEXT(logpath, MAXPATHLEN_K, "", "log", 'f')                                                 \
  NUMBER(loglevel, 4, "loglevel", 0, CFG_NOBOUND)                                             \
  NUMBER(conlog, 0, "conlog", 0, CFG_NOBOUND)                                                 \
  TEXT(binlogpath, MAXPATHLEN_K, "", "binlog", 'f')                                           \
  TEXT(fdinhist, MAXPATHLEN_K, "", "fdinhist", 'f')                                           \
  TEXT(fdouthist, MAXPATHLEN_K, "", "fdouthist", 'f')                                         \
  NUMBER(tzoff, 0, "tzoff", CFG_NOBOUND, CFG_NOBOUND)                                         \
  KEYWORD("domain", read_domain_info, 0)                                                      \
  KEYWORD("address", read_aka_list, 0)                                                        \
  TEXT(sysname, SYSINFO_SIZE, "", "sysname", 0)                                               \
  TEXT(sysop, SYSINFO_SIZE, "", "sysop", 0)                                                   \
  TEXT(location, SYSINFO_SIZE, "", "location", 0)                                             \
  TEXT(nodeinfo, SYSINFO_SIZE, "", "nodeinfo", 0)                                             \
  TEXT(siport, PORTNAME_SIZE, "", "iport", 'p')                                               \
  TEXT(soport, PORTNAME_SIZE, "", "oport", 'p')                                               \
  /* the port numbers resolved from iport and oport */                                        \
  INTERNAL(int, iport, 0)                                                                     \
  INTERNAL(int, oport, 0)                                                                     \
  NUMBER(rescan_delay, 60, "rescan-delay", 1, CFG_NOBOUND)                                    \
  NUMBER(call_delay, 60, "call-delay", 1, CFG_NOBOUND)                                        \
  NUMBER(nettimeout, 300, "timeout", 1, CFG_NOBOUND)                                          \
  NUMBER(oblksize, 4096, "oblksize", 128, 32767)                                              \
  NUMBER(max_servers, 100, "maxservers", 0, CFG_NOBOUND)                                      \
  NUMBER(max_clients, 100, "maxclients", 0, CFG_NOBOUND)                                      \
  TEXT(inbound, MAXPATHLEN_K, ".", "inbound", 'd')                                            \
  TEXT(inbound_nonsecure, MAXPATHLEN_K, "", "inbound-nonsecure", 'd')                         \
  TEXT(temp_inbound, MAXPATHLEN_K, "", "temp-inbound", 'd')                                   \
  KEYWORD("node", read_node_info, 0)                                                          \
  KEYWORD("defnode", read_node_info, 1)                                                       \
  SWITCH(kill_dup_partial_files, "kill-dup-partial-files")                                    \
  NUMBER(kill_old_partial_files, 0, "kill-old-partial-files", 1, CFG_NOBOUND)                 \
  NUMBER(kill_old_bsy, 0, "kill-old-bsy", 1, CFG_NOBOUND)                                     \
  SWITCH(percents, "percents")                                                                \
  NUMBER(minfree, -1, "minfree", 0, CFG_NOBOUND)                                              \
  NUMBER(minfree_nonsecure, -1, "minfree-nonsecure", 0, CFG_NOBOUND)                          \
  KEYWORD("flag", read_flag_exec_info, 'f')                                                   \
  KEYWORD("exec", read_flag_exec_info, 'e')                                                   \
  SWITCH(debugcfg, "debugcfg")                                                                \
  SWITCH(printq, "printq")                                                                    \
  NUMBER(tries, 0, "try", 0, 65535)                                                           \
  NUMBER(hold, 0, "hold", 0, CFG_NOBOUND)                                                     \
  NUMBER(hold_skipped, 3600, "hold-skipped", 0, CFG_NOBOUND)                                  \
  SWITCH(backresolv, "backresolv")                                                            \
  TEXT(pid_file, MAXPATHLEN_K, "", "pid-file", 'f')                                           \
  TEXT(proxy, PROXY_SIZE, "", "proxy", 0)                                                     \
  TEXT(socks, PROXY_SIZE, "", "socks", 0)                                                     \
  FACILITY(syslog_facility, -1, "syslog")                                                     \
  KEYWORD("ftrans", read_rfrule, 0)                                                           \
  SWITCH(send_if_pwd, "send-if-pwd")                                                          \
  TEXT(root_domain, ROOT_DOMAIN_SIZE, DEFAULT_ROOT_DOMAIN, "root-domain", 0)                  \
  SWITCH(prescan, "prescan")                                                                  \
  NUMBER(connect_timeout, 0, "connect-timeout", 0, CFG_NOBOUND)                               \
  TEXT(tfilebox, MAXPATHLEN_K, "", "filebox", 'd')                                            \
  TEXT(bfilebox, MAXPATHLEN_K, "", "brakebox", 'd')                                           \
  SWITCH(deleteablebox, "deletebox")                                                          \
  KEYWORD("skipmask", read_skipmask, 0)                                                       \
  KEYWORD("listen", read_listen, 0)                                                           \
  SWITCH(socks_remote_names, "socks-remote-names")                                            \
  NUMBER(login_timeout, 60, "login-timeout", 1, CFG_NOBOUND)                                  \
  NUMBER(maxlogins_per_ip, 4, "maxlogins-per-ip", 1, CFG_NOBOUND)                             \
  KEYWORD("nodelist", read_nodelist, 0)                                                       \
  /* sessions inside TLS; tls_port is resolved from tls-port (0 = no TLS listener) */       \
  TEXT(stls_port, PORTNAME_SIZE, "", "tls-port", 'p')                                         \
  INTERNAL(int, tls_port, 0)                                                                  \
  TEXT(tls_cert, MAXPATHLEN_K, "", "tls-cert", 'f')                                           \
  TEXT(tls_key, MAXPATHLEN_K, "", "tls-key", 'f')                                             \
  TEXT(tls_ciphers, TLS_CIPHERS_SIZE, "", "tls-ciphers", 0)                                   \
  SWITCH(tls_verify, "tls-verify")                                                            \
  /* trust on first use: the key each node showed inside TLS ("" = the default file) */      \
  TEXT(tls_known_nodes, MAXPATHLEN_K, "", "tls-known-nodes", 'f')                             \
  /* an address with bad_login_count failed logins within bad_login_seconds is refused at */  \
  /* accept (count 0: never) */                                                               \
  KEYWORD("bad-login-limit", read_bad_login_limit, 0)                                         \
  INTERNAL(int, bad_login_count, 5)                                                           \
  INTERNAL(int, bad_login_seconds, 600)                                                       \
  /* own addresses shown to a remote: 0 all, 1 those in the remote's domains */               \
  KEYWORD("present-akas", read_present_akas, 0)                                               \
  INTERNAL(int, present_akas_same_domain, 0)                                                  \
  SWITCH(check_pkt_origin, "check-pkt-origin")                                                \
  /* skip rules are kept in skip_rules (readcfg.hpp), skipmask lines among them */            \
  KEYWORD("skip", read_skip_rule, 0)                                                          \
  NUMBER(rate_limit, 0, "rate-limit", 0, CFG_NOBOUND)                                         \
  KEYWORD("watch-outbound", read_watch_outbound, 0)                                           \
  INTERNAL(int, watch_outbound, 1)                                                            \
  NUMBER(compress_level, 1, "compress-level", 0, 9)                                           \
  /* command line (set by the entry point) */                                                 \
  INTERNAL(int, server_flag, 0)                                                               \
  INTERNAL(int, client_flag, 0)                                                               \
  INTERNAL(int, poll_flag, 0)                                                                 \
  INTERNAL(int, checkcfg_flag, 0)                                                             \
  INTERNAL(int, no_MD5, 0)                                                                    \
  INTERNAL(int, inetd_flag, 0)                                                                \
  INTERNAL(int, inetd_socket, 0)                                                              \
  INTERNAL(int, daemon_flag, 0)                                                               \
  INTERNAL(int, quiet_flag, 0)                                                                \
  INTERNAL(int, verbose_flag, 0)

#define KESTD_DECLARE_TEXT(var, size, def, kw, kind) extern char var[size];
#define KESTD_DECLARE_NUMBER(var, def, kw, lo, hi) extern int var;
#define KESTD_DECLARE_SWITCH(var, kw) extern int var;
#define KESTD_DECLARE_FACILITY(var, def, kw) extern int var;
#define KESTD_DECLARE_INTERNAL(type, var, def) extern type var;
#define KESTD_DECLARE_KEYWORD(kw, reader, arg)
KESTD_SETTINGS(KESTD_DECLARE_TEXT, KESTD_DECLARE_NUMBER, KESTD_DECLARE_SWITCH,
               KESTD_DECLARE_FACILITY, KESTD_DECLARE_KEYWORD, KESTD_DECLARE_INTERNAL)
#undef KESTD_DECLARE_TEXT
#undef KESTD_DECLARE_NUMBER
#undef KESTD_DECLARE_SWITCH
#undef KESTD_DECLARE_FACILITY
#undef KESTD_DECLARE_KEYWORD
#undef KESTD_DECLARE_INTERNAL

// settings_reset - put every setting above back to its built-in default (for tests).
void settings_reset();
