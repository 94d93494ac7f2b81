// kestd.cpp - the entry point: command line, start-up and the choice of role
//
// kestd [-CcDimpqstv] [-Pnode] config; kestd -t config checks the configuration and
// quits; kestd -l [-v] [-j] [-w HOURS] config lists the outbound (exit 0 or 3).
// Fatal: "%s: --%s: unknown command line switch", "%s: -%c: unknown command line switch"
// (then the usage text), "%s: -P: missing requred argument", "%s: -w: missing requred
// argument", "%s: -w: %s: a number of hours is expected", "-p and -s cannot be used
// together", "%s: invalid command line: config name must be specified", "cannot install
// break handlers", "Cannot daemonize", "Only server can be run in the daemon mode",
// "cannot branch out". Logged: "BEGIN, kestd/0.9.5a%s", "got SIGHUP", "exec %s%s",
// "execv: %s", the pid-file lines; a restart whose configuration does not read cleanly
// logs each problem and "%s has errors: not restarting, the running configuration stays".
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "config/ftnnode.hpp"
#include "config/readcfg.hpp"
#include "config/settings.hpp"
#include "outbound/bsy.hpp"
#include "outbound/ftnq.hpp"
#include "process/client.hpp"
#include "process/outlist.hpp"
#include "protocol/protocol.hpp"
#include "process/process.hpp"
#include "process/server.hpp"
#include "process/startup.hpp"
#include "process/tlsproc.hpp"
#include "util/binlog.hpp"
#include "util/raii.hpp"
#include "util/signals.hpp"
#include "util/tools.hpp"
#include "util/version.hpp"

extern char** environ;

namespace {

const char* const version = KESTD_VERSION;

int saved_argc_initial = 0;
arg_copy saved_args; // the restart copy, without -D arguments
const char* progname = "kestd";
std::string config_file; // as given on the command line: what a restart reads
bool pid_file_created = false;
bool failed_restart = false; // the server manager must set itself up again
int check_flag = 0; // -t
int list_flag = 0;  // -l
list_options list_opt; // -j, -w HOURS

volatile sig_atomic_t got_sighup = 0;
volatile sig_atomic_t* chld_counter = nullptr;

// Children reaped by the handler, logged by check_signals().
struct reaped_child {
  pid_t pid;
  int status;
};
constexpr int REAPED_SLOTS = 256;
reaped_child reaped[REAPED_SLOTS];
volatile sig_atomic_t reaped_written = 0;
int reaped_read = 0;
volatile sig_atomic_t cmgr_died = 0;
volatile sig_atomic_t cmgr_pid = 0;
volatile sig_atomic_t cmgr_status = 0;
child_tally tally;

// usage - the usage text; exit status 1.
[[noreturn]] void usage() {
  printf("usage: kestd [-CcDipqsv] [-Pnode] config\n"
         "  -D       run as daemon\n"
         "  -C       exit(3) on config change\n"
         "  -c       run client only\n"
         "  -i       run from inetd\n"
         "  -P node  poll a node\n"
         "  -p       run client only, poll, quit\n"
         "  -q       be quiet\n"
         "  -s       run server only\n"
         "  -v       be verbose / dump version and quit\n"
         "  -m       disable CRAM-MD5 authorization\n"
         "  -t       check the configuration and quit\n"
         "  -l       list the outbound and the links' health and quit (-l -v: every file)\n"
         "  -j       with -l: the listing as JSON\n"
         "  -w HOURS with -l: exit 3 when a node has failed with traffic older than HOURS\n"
         "           (-l exits 3 too when some traffic has no route)\n"
         "\n"
         "kestd is free software, written by its developers and distributed under the terms\n"
         "of the GNU General Public License, version 2 or later (see the LICENSE file).\n"
         "Please send bug reports to the project's issue tracker.\n");
  fflush(stdout);
  exit(1);
}

// hup - SIGHUP: restart at the next check.
void hup(int) {
  got_sighup = 1;
  signal_noted = 1;
}

// chld - SIGCHLD: reap every exited child, count it, remember it for the log.
void chld(int) {
  int saved = errno;
  pid_t pid;
  int status;
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
    if (pidcmgr != 0 && pid == pidcmgr) {
      cmgr_pid = pid;
      cmgr_status = status;
      cmgr_died = 1;
      signal_noted = 1;
      continue;
    }
    if (chld_counter) *chld_counter = *chld_counter - 1;
    int slot = reaped_written % REAPED_SLOTS;
    reaped[slot].pid = pid;
    reaped[slot].status = status;
    reaped_written = reaped_written + 1;
    signal_noted = 1;
  }
  errno = saved;
}

// signal_hook - the process module's part of check_signals().
void signal_hook() {
  while (reaped_read < reaped_written) {
    const reaped_child& r = reaped[reaped_read % REAPED_SLOTS];
    Log(4, "rc(%i)=%i", static_cast<int>(r.pid), r.status);
    if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0)
      ++tally.ok;
    else if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == CALL_BUSY)
      ++tally.busy;
    else
      ++tally.failed;
    ++reaped_read;
  }
  if (cmgr_died) {
    cmgr_died = 0;
    pidcmgr = 0; // already gone: the clean-up must not signal it
    log_write(0, "client manager (pid=%u) exited, retcode %u", static_cast<unsigned>(cmgr_pid),
              static_cast<unsigned>(cmgr_status));
    exit(4);
  }
  if (got_sighup) {
    got_sighup = 0;
    Log(2, "got SIGHUP");
    restart();
  }
}

// drop_restart_arg - take argument i of argv out of the restart copy (by its place: an
// equal text elsewhere, say the address after -P, stays).
void drop_restart_arg(int i) {
  int j = i - (saved_argc_initial - saved_args.size()); // earlier drops moved it
  if (j < 1 || j >= saved_args.size()) return;
  saved_args.erase(j);
}

// parse_switches - the first pass; returns the configuration path or null.
const char* parse_switches(int argc, char** argv) {
  const char* cfg = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-') {
      if (!cfg) cfg = a;
      continue;
    }
    if (a[1] == '-') {
      if (strcmp(a + 2, "help") == 0) usage();
      Log(0, "%s: --%s: unknown command line switch", progname, a + 2);
    }
    if (a[1] == '\0') usage();
    if (a[1] == 'P') {
      if (a[2] == '\0') {
        if (i + 1 >= argc) Log(0, "%s: -P: missing requred argument", progname);
        ++i;
      }
      continue;
    }
    if (a[1] == 'w') {
      const char* hours = a[2] ? a + 2 : (i + 1 < argc ? argv[++i] : nullptr);
      long long h = 0;
      if (!hours) Log(0, "%s: -w: missing requred argument", progname);
      if (!cfg_whole_number(hours, 1, INT_MAX / 3600, &h))
        Log(0, "%s: -w: %s: a number of hours is expected", progname, hours);
      list_opt.warn_hours = static_cast<int>(h);
      continue;
    }
    bool has_d = false;
    for (const char* p = a + 1; *p; ++p) {
      switch (*p) {
      case 'C': checkcfg_flag = 1; break;
      case 'c': client_flag = 1; break;
      case 'D': daemon_flag = 1; has_d = true; break;
      case 'i': inetd_flag = 1; inetd_socket = 0; break;
      case 'm': no_MD5 = 1; break;
      case 'p': client_flag = 1; poll_flag = 1; break;
      case 'q': quiet_flag = 1; break;
      case 's': server_flag = 1; break;
      case 't': check_flag = 1; break;
      case 'l': list_flag = 1; break;
      case 'j': list_opt.json = true; break;
      case 'v': ++verbose_flag; break;
      default:
        log_write(0, "%s: -%c: unknown command line switch", progname, *p);
        usage();
      }
    }
    if (has_d) drop_restart_arg(i);
  }
  return cfg;
}

// apply_verbosity - the console switches over the configured log settings.
void apply_verbosity() {
  if (quiet_flag) percents = conlog = printq = 0;
  if (verbose_flag == 1) {
    printq = 1;
    percents = 1;
    conlog = 4;
    loglevel = 4;
  } else if (verbose_flag >= 2) {
    printq = 1;
    percents = 1;
    conlog = 6;
    loglevel = 6;
  }
}

// create_polls - the second pass: a poll for every -P.
void create_polls(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-' || a[1] != 'P') continue;
    if (a[2]) {
      poll_node(a + 2);
    } else if (i + 1 < argc) {
      poll_node(argv[++i]);
    }
  }
}

// console_off_the_connection - under inetd the standard streams are the connection and
// only frames may reach the peer: from reading the configuration on (its warnings, the
// -vvv dump, the BEGIN record) they go to the null device.
void console_off_the_connection() {
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd < 0) return;
  dup2(null_fd, 1);
  dup2(null_fd, 2);
  if (null_fd > 2) close(null_fd);
}

// inetd_session - one answering session on the inherited connection, then exit 0.
[[noreturn]] void inetd_session() {
  conlog = 0;
  percents = 0;
  printq = 0;
  UniqueFd connection(inetd_socket);
  protocol(connection.get(), nullptr);
  connection.reset();
  exit(0);
}


// print_node_modes - one line per node whose session options are not all defaults.
int print_node_modes(node_info* n, void*) {
  if (!n->md_mode && n->crypt_mode <= 0 && !n->ip_check && n->tls_mode <= 0) return 0;
  char addr[FTNADDR_STR_SIZE];
  ftnaddress_to_str(addr, &n->addr);
  printf("%-20.20s%s%s%s%s%s\n", addr, n->md_mode > 0 ? " -md" : "",
         n->md_mode < 0 ? " -nomd" : "", n->crypt_mode > 0 ? " -crypt" : "",
         n->ip_check ? " -ip" : "", n->tls_mode > 0 ? " -tls" : "");
  return 0;
}

// dump_more_settings - what the -vvv dump shows after the configuration's fixed lines:
// the directories, ports, logs and the nodes' session options.
void dump_more_settings() {
  auto path = [](const char* p) { return p[0] ? p : "-"; };
  printf("inbound: %s\n", path(inbound));
  printf("inbound-nonsecure: %s\n", path(inbound_nonsecure));
  printf("temp-inbound: %s\n", path(temp_inbound));
  printf("iport: %i%s%s%s\n", iport, siport[0] ? " (" : "", siport, siport[0] ? ")" : "");
  printf("oport: %i%s%s%s\n", oport, soport[0] ? " (" : "", soport, soport[0] ? ")" : "");
  printf("log: %s, loglevel %i, conlog %i\n", path(logpath), loglevel, conlog);
  printf("syslog: %s\n", syslog_facility < 0 ? "-" : std::to_string(syslog_facility).c_str());
  printf("binlog: %s, fdinhist: %s, fdouthist: %s\n", path(binlogpath), path(fdinhist),
         path(fdouthist));
  printf("node modes:\n");
  foreach_node(print_node_modes, nullptr);
  printf("\n");
  fflush(stdout);
}

// check_configuration - -t: read everything the configuration names, report each problem
// with its file and line, listen and call nowhere; exit 0 when it is sound, else 1.
[[noreturn]] void check_configuration(const char* cfg) {
  int problems = readcfg_check(cfg);
  log_console_only(true);
  problems += tls_check();
  log_console_only(false);
  if (problems == 0) {
    printf("configuration OK\n");
    fflush(stdout);
    exit(0);
  }
  fprintf(stderr, "%s: %i problem(s) found\n", cfg, problems);
  exit(1);
}

// check_in_child - the body of the reload check: the configuration read afresh the way -t
// reads it, every problem on fd; exit status 0 when sound, else 1.
[[noreturn]] void check_in_child(int fd) {
  child_forget_signals();
  dup2(fd, 2);
  dup2(fd, 1);
  if (fd > 2) close(fd);
  settings_reset();
  readcfg_reset();
  nodes_init();
  conlog = 0;
  int problems = readcfg_check(config_file.c_str());
  log_console_only(true);
  log_console_floor(0);
  problems += tls_check();
  fflush(stdout);
  fflush(stderr);
  _exit(problems ? 1 : 0); // none of this process's exit clean-up: it owns nothing
}

// record_text - the message of a console record ("! 14:02 [4711] text"); false for
// other output (a dump the configuration asks for).
bool record_text(const std::string& line, std::string* out) {
  size_t at = line.find("] ");
  if (line.size() < 12 || line[1] != ' ' || line[4] != ':' || line.find(" [") != 7 ||
      at == std::string::npos)
    return false;
  *out = line.substr(at + 2);
  return true;
}

// changed_config_sound - read the configuration in a child as -t would; when it has
// problems, log each and say that the old configuration stays. A reload must never end a
// serving daemon on a typo.
bool changed_config_sound() {
  if (config_file.empty()) return true;
  int fds[2];
  if (pipe(fds) != 0) {
    Log(1, "pipe: %s", strerror(errno));
    return true; // the restart itself reads it then, as without the check
  }
  // the check's child is ours to wait for: the managers' handler must not count it
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGCHLD);
  sigprocmask(SIG_BLOCK, &block, &old);
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    check_in_child(fds[1]);
  }
  close(fds[1]);
  UniqueFd out(fds[0]);
  std::vector<std::string> lines;
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = read(out.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
      if (std::string text; record_text(pending.substr(0, nl), &text)) lines.push_back(text);
  }
  int status = 0;
  bool waited = pid > 0 && waitpid(pid, &status, 0) == pid;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    Log(1, "fork: %s", strerror(errno));
    return true;
  }
  if (waited && WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  for (const std::string& l : lines) Log(1, "%s", l.c_str());
  Log(1, "%s has errors: not restarting, the running configuration stays", config_file.c_str());
  return false;
}

} // namespace

// install_hup - SIGHUP restarts this process from now on.
void install_hup() {
  set_check_hook(signal_hook);
  struct sigaction sa {};
  sa.sa_handler = hup;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(SIGHUP, &sa, nullptr);
}

// install_chld - reap children, counting them in *counter.
void install_chld(volatile sig_atomic_t* counter) {
  set_check_hook(signal_hook);
  chld_counter = counter;
  struct sigaction sa {};
  sa.sa_handler = chld;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_NOCLDSTOP;
  sigaction(SIGCHLD, &sa, nullptr);
}

// child_counter_add - a change of a counter the SIGCHLD handler changes too.
void child_counter_add(volatile sig_atomic_t* counter, int delta) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGCHLD);
  sigprocmask(SIG_BLOCK, &block, &old);
  *counter = *counter + delta;
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

// child_forget_signals - a new child starts without the records of its parent's signals.
void child_forget_signals() {
  got_sighup = 0;
  cmgr_died = 0;
  reaped_read = reaped_written;
  pending_break_signal = 0;
  signal_noted = 0;
}

// branch_counted - a counted child of a manager.
pid_t branch_counted(volatile sig_atomic_t* counter, const char* what,
                     const std::function<void()>& body) {
  child_counter_add(counter, 1);
  int number = *counter; // a quick child may be reaped before the line is written
  pid_t pid = branch(body);
  if (pid < 0) {
    child_counter_add(counter, -1);
    Log(1, "cannot branch out");
    SLEEP(1);
  } else {
    Log(5, "started %s #%i, id=%i", what, number, static_cast<int>(pid));
  }
  return pid;
}

// fork_client_manager - the client manager as a child of this server manager.
void fork_client_manager() {
  pid_t pid = branch([] { clientmgr(); });
  if (pid < 0) Log(0, "cannot branch out");
  pidcmgr = pid;
}

const child_tally& reaped_tally() { return tally; }
bool pid_file_is_ours() { return pid_file_created; }
void pid_file_forget() { pid_file_created = false; }

// pid_file_step - a stale pid file goes, ours is created; problems are only logged.
void pid_file_step() {
  if (!pid_file[0]) return;
  if (unlink(pid_file) == 0) {
    Log(1, "unexpected pid_file: %s: unlinked", pid_file);
  } else {
    int e = errno;
    Log(e == ENOENT ? 8 : 1, "unlink_pid_file: %s: %s", pid_file, strerror(e));
  }
  if (create_sem_file(pid_file)) {
    pid_file_created = true;
  } else if (loglevel <= 4) {
    Log(1, "create_sem_file: %s: %s", pid_file, strerror(errno));
  }
}

// restart - clean up and start this program afresh with the saved arguments.
void restart() {
  if (!changed_config_sound()) return;
  if (server_flag) close_listeners(true);
  exitfunc();
  char args[128];
  char** saved_argv = saved_args.argv();
  print_args(args, sizeof args, saved_args.size() - 1, saved_argv + 1);
  Log(2, "exec %s%s", saved_argv[0], args);
  if (strchr(saved_argv[0], '/'))
    execv(saved_argv[0], saved_argv);
  else
    execvp(saved_argv[0], saved_argv);
  Log(1, "execv: %s", strerror(errno));
  if (!server_flag) exit(1); // a client-only process has no server to fall back to
  if (client_flag) fork_client_manager();
  failed_restart = true;
}

// restart_failed - whether a restart failed since the last call.
bool restart_failed() {
  bool failed = failed_restart;
  failed_restart = false;
  return failed;
}

// kestd_main - start-up in the documented order, then the chosen role.
int kestd_main(int argc, char** argv) {
  install_new_handler();
  saved_argc_initial = argc;
  saved_args = arg_copy(argc, argv);
  progname = argv[0] ? argv[0] : "kestd";

  const char* cfg = parse_switches(argc, argv);
  if (cfg) config_file = cfg;
  if (poll_flag && server_flag) Log(0, "-p and -s cannot be used together");
  if (!client_flag && !server_flag) client_flag = server_flag = 1;
  if (verbose_flag > 2) debugcfg = 1;

  nodes_init();

  if (!cfg) {
    if (verbose_flag) {
      printf("Kestd %s (%s %s%s)\n", version, __DATE__, __TIME__, get_os_string());
      fflush(stdout);
      exit(0);
    }
    if (argc <= 1) usage();
    Log(0, "%s: invalid command line: config name must be specified", progname);
  }

  if (check_flag) check_configuration(cfg);
  if (inetd_flag) console_off_the_connection();
  if (list_flag) log_console_only(true); // beside a running daemon: its log is not ours
  readcfg(cfg);
  if (debugcfg) dump_more_settings();
  if (list_flag) {
    list_opt.verbose = verbose_flag > 0;
    exit(list_outbound(stdout, list_opt));
  }
  apply_verbosity();

  char args[128];
  print_args(args, sizeof args, argc - 1, argv + 1);
  Log(4, "BEGIN, kestd/%s%s", version, args);

  bsy_init();
  BinLogInit();
  rnd();
  initsetproctitle(argc, argv, environ);

  if (!set_break_handlers()) Log(0, "cannot install break handlers");
  set_check_hook(signal_hook);
  install_chld(nullptr);

  create_polls(argc, argv);
  // certificates and cipher lists are checked before the process detaches
  if (!inetd_flag) tls_setup(server_flag != 0, client_flag != 0);

  if (inetd_flag) inetd_session();

  if (daemon_flag) {
    if (!server_flag) Log(0, "Only server can be run in the daemon mode");
    if (kestd_daemonize(saved_args[0][0] != '/') != 0) Log(0, "Cannot daemonize");
  }

  if (client_flag && !server_flag) {
    install_hup();
    clientmgr();
  }

  pidsmgr = getpid();
  if (client_flag) fork_client_manager();
  install_hup();
  servmgr();
  return 1;
}
