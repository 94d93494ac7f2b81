// settings.cpp - storage and built-in defaults of the process-wide settings.
#include "config/settings.hpp"

#include <cstring>

char logpath[MAXPATHLEN_K];
int loglevel;
int conlog;
int syslog_facility;

char binlogpath[MAXPATHLEN_K];
char fdinhist[MAXPATHLEN_K];
char fdouthist[MAXPATHLEN_K];
int tzoff;

char sysname[SYSINFO_SIZE];
char sysop[SYSINFO_SIZE];
char location[SYSINFO_SIZE];
char nodeinfo[SYSINFO_SIZE];

char siport[PORTNAME_SIZE];
char soport[PORTNAME_SIZE];
int iport;
int oport;

int rescan_delay;
int call_delay;
int nettimeout;
int oblksize;
int max_servers;
int max_clients;
int connect_timeout;

char inbound[MAXPATHLEN_K];
char inbound_nonsecure[MAXPATHLEN_K];
char temp_inbound[MAXPATHLEN_K];
int kill_dup_partial_files;
int kill_old_partial_files;
int minfree;
int minfree_nonsecure;

int kill_old_bsy;
int tries;
int hold;
int hold_skipped;
char tfilebox[MAXPATHLEN_K];
char bfilebox[MAXPATHLEN_K];
int deleteablebox;

int percents;
int printq;
int debugcfg;

int backresolv;
char pid_file[MAXPATHLEN_K];
char proxy[PROXY_SIZE];
char socks[PROXY_SIZE];
int socks_remote_names;
int send_if_pwd;
char root_domain[ROOT_DOMAIN_SIZE];
int prescan;

int server_flag;
int client_flag;
int poll_flag;
int checkcfg_flag;
int no_MD5;
int inetd_flag;
int inetd_socket;
int daemon_flag;
int quiet_flag;
int verbose_flag;
pid_t pidsmgr;
pid_t pidcmgr;

namespace {

// Defaults are set before main runs, so every process starts from them.
struct DefaultsAtStart {
  DefaultsAtStart() { settings_reset(); }
} defaults_at_start;

} // namespace

// settings_reset - built-in defaults of every setting.
void settings_reset() {
  logpath[0] = '\0';
  loglevel = 4;
  conlog = 0;
  syslog_facility = -1;

  binlogpath[0] = fdinhist[0] = fdouthist[0] = '\0';
  tzoff = 0;

  sysname[0] = sysop[0] = location[0] = nodeinfo[0] = '\0';

  siport[0] = soport[0] = '\0';
  iport = 0;
  oport = 0;

  rescan_delay = 60;
  call_delay = 60;
  nettimeout = 300;
  oblksize = 4096;
  max_servers = 100;
  max_clients = 100;
  connect_timeout = 0;

  std::strcpy(inbound, ".");
  inbound_nonsecure[0] = '\0';
  temp_inbound[0] = '\0';
  kill_dup_partial_files = 0;
  kill_old_partial_files = 0;
  minfree = -1;
  minfree_nonsecure = -1;

  kill_old_bsy = 0;
  tries = 0;
  hold = 0;
  hold_skipped = 3600;
  tfilebox[0] = bfilebox[0] = '\0';
  deleteablebox = 0;

  percents = 0;
  printq = 0;
  debugcfg = 0;

  backresolv = 0;
  pid_file[0] = '\0';
  proxy[0] = socks[0] = '\0';
  socks_remote_names = 0;
  send_if_pwd = 0;
  std::strcpy(root_domain, DEFAULT_ROOT_DOMAIN);
  prescan = 0;

  server_flag = client_flag = poll_flag = checkcfg_flag = 0;
  no_MD5 = inetd_flag = inetd_socket = daemon_flag = 0;
  quiet_flag = verbose_flag = 0;
  pidsmgr = 0;
  pidcmgr = 0;
}
