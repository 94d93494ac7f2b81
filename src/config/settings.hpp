// settings.hpp - process-wide settings of kestd
//
// Every configuration keyword sets one of these globals (the reader in readcfg.cpp
// fills them; every module may read them). The command-line switches of the entry
// point live here too. Strings are NUL-terminated and cut to their buffer size.
// This header is a leaf: it includes nothing else of the project.
#pragma once

#include <sys/types.h>

// Sizes of the string settings (whole buffers, terminator included).
constexpr int MAXPATHLEN_K = 4096;   // paths: at most 4094 characters are kept
constexpr int SYSINFO_SIZE = 120;    // sysname, sysop, location, nodeinfo
constexpr int PORTNAME_SIZE = 80;    // iport, oport
constexpr int PROXY_SIZE = 104;      // proxy, socks
constexpr int ROOT_DOMAIN_SIZE = 64; // root-domain

// Built-in default of root-domain.
inline constexpr const char* DEFAULT_ROOT_DOMAIN = "fidonet.net";

// --- logging (log, loglevel, conlog, syslog) ---
extern char logpath[MAXPATHLEN_K];
extern int loglevel;
extern int conlog;
extern int syslog_facility;

// --- binary statistics logs ---
extern char binlogpath[MAXPATHLEN_K];
extern char fdinhist[MAXPATHLEN_K];
extern char fdouthist[MAXPATHLEN_K];
extern int tzoff;

// --- system description sent to the remote ---
extern char sysname[SYSINFO_SIZE];
extern char sysop[SYSINFO_SIZE];
extern char location[SYSINFO_SIZE];
extern char nodeinfo[SYSINFO_SIZE];

// --- ports: the texts as configured and the resolved numbers ---
extern char siport[PORTNAME_SIZE];
extern char soport[PORTNAME_SIZE];
extern int iport;
extern int oport;

// --- timing and limits ---
extern int rescan_delay;
extern int call_delay;
extern int nettimeout;
extern int oblksize;
extern int max_servers;
extern int max_clients;
extern int connect_timeout;

// --- inbound ---
extern char inbound[MAXPATHLEN_K];
extern char inbound_nonsecure[MAXPATHLEN_K];
extern char temp_inbound[MAXPATHLEN_K];
extern int kill_dup_partial_files;
extern int kill_old_partial_files;
extern int minfree;
extern int minfree_nonsecure;

// --- outbound ---
extern int kill_old_bsy;
extern int tries;
extern int hold;
extern int hold_skipped;
extern char tfilebox[MAXPATHLEN_K];
extern char bfilebox[MAXPATHLEN_K];
extern int deleteablebox;

// --- console and diagnostics ---
extern int percents;
extern int printq;
extern int debugcfg;

// --- network and session ---
extern int backresolv;
extern char pid_file[MAXPATHLEN_K];
extern char proxy[PROXY_SIZE];
extern char socks[PROXY_SIZE];
extern int socks_remote_names;
extern int send_if_pwd;
extern char root_domain[ROOT_DOMAIN_SIZE];
extern int prescan;

// --- command line (set by the entry point) ---
extern int server_flag;
extern int client_flag;
extern int poll_flag;
extern int checkcfg_flag;
extern int no_MD5;
extern int inetd_flag;
extern int inetd_socket;
extern int daemon_flag;
extern int quiet_flag;
extern int verbose_flag;
extern pid_t pidsmgr;
extern pid_t pidcmgr;

// settings_reset - put every setting above back to its built-in default (for tests).
void settings_reset();
