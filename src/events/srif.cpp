// srif.cpp - events on received files: flag files, commands, file-request processors
//
// Rules come from evt_flags (flag and exec lines of the configuration), in order. A flag
// rule raises a flag file, at once or (deferred) at the end of the session; an exec rule
// runs a command, at once or (deferred) at the end of the batch. A command holding *S is
// a request processor: it gets a request information file describing the session and
// writes a response list, whose files are queued for the remote in the same session.
//
// Commands are shell lines, so whatever the remote can influence is checked before it is
// put into one: the received path and the host text must consist of valid characters
// only. The path falls back to "-" (and a command needing it is refused); the host text
// falls back to the peer's dotted address.
//
// Diagnostics: see srif.hpp.
#include "events/srif.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/readcfg.hpp"
#include "config/settings.hpp"
#include "net/iptools.hpp"
#include "util/raii.hpp"
#include "util/run.hpp"
#include "util/tools.hpp"

namespace {

constexpr size_t PATH_KEEP = MAXPATHLEN_K - 2; // 4094 characters of a path are kept

// Characters besides letters and digits that may reach a command line.
constexpr const char valid_filename_chars[] = ".\\-_:/@";

// valid_char - a letter, a digit or one of valid_filename_chars (never a NUL)
bool valid_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::strchr(valid_filename_chars, c) != nullptr;
}

// valid_text - every character is valid
bool valid_text(const char* s) {
  for (; *s; ++s)
    if (!valid_char(*s)) return false;
  return true;
}

// valid_host - a host text fit for a command line: valid characters, but no backslash
// (it would escape what follows it in the shell) and no leading '-' (it would read as
// an option); a real host name has neither, only a crafted reverse record could.
bool valid_host(const char* s) {
  if (!*s || *s == '-') return false;
  return valid_text(s) && std::strchr(s, '\\') == nullptr;
}

// lowered_path - the path cut to 4094 characters and lower-cased, as patterns are kept
std::string lowered_path(const char* path) {
  std::string s = cut_string(path ? path : "", PATH_KEEP);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// raise_flag - create a flag file; an existing one is left as it is
void raise_flag(const std::string& flag) {
  if (create_empty_sem_file(flag.c_str()) || errno == EEXIST) return;
  Log(1, "cannot create %s: %s", flag.c_str(), strerror(errno));
}

// peer_dotted - the numeric address of the socket's peer, or "-"
std::string peer_dotted(int fd) {
  net_address peer;
  if (fd < 0 || peer_address(fd, &peer) != peer_result::ip) return "-";
  return addr_text(peer);
}

// address_text - the text form of locked address n, or "-" when there are not that many
std::string address_text(const ftnaddress* addrs, int count, int n) {
  if (!addrs || n >= count) return "-";
  char buf[FTNADDR_STR_SIZE];
  ftnaddress_to_str(buf, &addrs[n]);
  // address texts are digits, separators and domain words; keep it that way
  return valid_text(buf) ? std::string(buf) : std::string("-");
}

// line_value - a value for one line of the request information file: it ends at the
// first control character, so no value can add lines of its own
std::string line_value(const char* s) {
  std::string v;
  for (; s && *s && static_cast<unsigned char>(*s) >= 0x20 && *s != 0x7f; ++s) v += *s;
  return v;
}

// LineBuf - the buffer getline grows, freed when it goes
struct LineBuf {
  char* p = nullptr;
  size_t cap = 0;
  LineBuf() = default;
  LineBuf(const LineBuf&) = delete;
  LineBuf& operator=(const LineBuf&) = delete;
  ~LineBuf() { free(p); }
};

// is_space - the white space that ends a word of a response list
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// remove_stale - make sure no response list from an earlier run is lying there; 0 when
// one is there and cannot be removed
int remove_stale(const char* rsp) {
  if (unlink(rsp) == 0) {
    Log(5, "removed stale %s", rsp);
    return 1;
  }
  if (errno == ENOENT) return 1;
  Log(1, "cannot remove %s: %s", rsp, strerror(errno));
  return 0;
}

// run_processor - one file-request processor: request information file, command,
// response list into the queue, both files removed
void run_processor(q_queue& q, const std::string& command, const char* path,
                   const ftnaddress* addrs, int count, int secure, int listed, const char* host,
                   int session_fd) {
  char srf[MAXPATHLEN_K], rsp[MAXPATHLEN_K];
  if (count < 1 || !mksrifpaths(&addrs[0], srf, rsp)) {
    Log(1, "mksrifpaths: error");
    return;
  }
  const std::string cmd = ed(command, "*S", srf);
  // the list is read only when this run wrote it: a list left over from an earlier run
  // would queue (and with '=' or '-' delete) files nobody asked for now
  int ran = 0;
  if (remove_stale(rsp)) {
    if (srif_fill(srf, addrs, count, path, rsp, secure, listed, host))
      ran = run_args(cmd.c_str(), path, addrs, count, secure, listed, host, session_fd);
    else
      Log(1, "srif_fill: error");
  }
  if (ran) parse_response(q, rsp, &addrs[0]);
  delete_file(srf);
  if (ran) delete_file(rsp);
}

} // namespace

// evt_test - flag rules for a received file; 1 when an immediate exec rule matches
int evt_test(const char* path) {
  const std::string lpath = lowered_path(path);
  int answer = 0;
  for (evt_entry* e = evt_flags; e; e = e->next) {
    if (!pmatch(e->pattern.c_str(), lpath.c_str())) continue;
    if (e->flag_path) {
      if (!e->immediate) {
        ++e->count;
        break; // a deferred flag takes the file: later rules do not see it
      }
      Log(4, "got %s, creating %s", e->pattern.c_str(), e->flag_path->c_str());
      raise_flag(*e->flag_path);
    } else if (e->command && e->immediate) {
      Log(4, "got %s, starting %s", e->pattern.c_str(), e->command->c_str());
      answer = 1;
    }
  }
  return answer;
}

// evt_set - create the flag files of the deferred flag rules counted so far
void evt_set() {
  for (evt_entry* e = evt_flags; e; e = e->next) {
    if (e->count <= 0 || !e->flag_path) continue;
    Log(4, "got %s (%i), creating %s", e->pattern.c_str(), e->count, e->flag_path->c_str());
    e->count = 0;
    raise_flag(*e->flag_path);
  }
}

// evt_run - run the exec rules of this moment that match path
q_queue& evt_run(q_queue& q, const char* path, const ftnaddress* addrs, int count, int secure,
                 int listed, const char* host, int session_fd) {
  const std::string lpath = lowered_path(path);
  const bool in_session = session_fd >= 0;
  for (evt_entry* e = evt_flags; e; e = e->next) {
    if (!e->command || e->flag_path) continue;
    if (in_session != (e->immediate != 0)) continue;
    if (!pmatch(e->pattern.c_str(), lpath.c_str())) continue;
    const std::string& command = *e->command;
    if (command.find("*S") != std::string::npos || command.find("*s") != std::string::npos)
      run_processor(q, command, path, addrs, count, secure, listed, host, session_fd);
    else
      run_args(command.c_str(), path, addrs, count, secure, listed, host, session_fd);
  }
  return q;
}

// mksrifpaths - .srf and .rsp beside the address's outbound files
int mksrifpaths(const ftnaddress* fa, char* srf_path, char* rsp_path) {
  char base[FTNADDR_FILENAME_SIZE];
  ftnaddress_to_filename(base, fa);
  // a cut name could make both paths one file, or name some other file
  if (!base[0] || std::strlen(base) + 4 > PATH_KEEP) return 0;
  snprintf(srf_path, MAXPATHLEN_K, "%s.srf", base);
  snprintf(rsp_path, MAXPATHLEN_K, "%s.rsp", base);
  return 1;
}

// srif_fill - write the request information file
int srif_fill(const char* srf_path, const ftnaddress* addrs, int count, const char* request_path,
              const char* response_path, int secure, int listed, const char* host) {
  // Created or truncated like "w", but a link or a pipe left in the outbound is neither
  // followed nor waited on.
  UniqueFd fd(open(srf_path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  if (fcntl(fd.get(), F_SETFL, 0) != 0 || ftruncate(fd.get(), 0) != 0) return 0;
  UniqueFile f(fdopen(fd.get(), "w"));
  if (!f) return 0;
  fd.release();
  FILE* out = f.get();
  fprintf(out, "Sysop sysop\n");
  for (int i = 0; addrs && i < count; ++i) {
    char buf[FTNADDR_STR_SIZE];
    fprintf(out, "AKA %s\n", ftnaddress_to_str(buf, &addrs[i]));
  }
  fprintf(out, "Baud 115200\n");
  fprintf(out, "Time -1\n");
  fprintf(out, "RequestList %s\n", line_value(request_path).c_str());
  fprintf(out, "ResponseList %s\n", line_value(response_path).c_str());
  fprintf(out, "RemoteStatus %s\n", secure ? "PROTECTED" : "UNPROTECTED");
  fprintf(out, "SystemStatus %s\n", listed ? "LISTED" : "UNLISTED");
  fprintf(out, "CallerID %s\n", line_value(host).c_str());
  fprintf(out, "SessionType OTHER\n");
  // a short file (disk full) would hand the processor half a request
  const bool write_failed = ferror(out) != 0;
  return (f.close() == 0 && !write_failed) ? 1 : 0;
}

// parse_response - queue every '+', '=' and '-' entry of a response list for fa
q_queue& parse_response(q_queue& q, const char* rsp_path, const ftnaddress* fa) {
  UniqueFile f(fopen(rsp_path, "r"));
  if (!f) {
    Log(1, "parse_response: %s: %s", rsp_path, strerror(errno));
    return q;
  }
  LineBuf line;
  while (getline(&line.p, &line.cap, f.get()) >= 0) {
    const char* raw = line.p;
    size_t len = 0;
    while (raw[len] && !is_space(raw[len])) ++len;
    if (len > PATH_KEEP) {
      // cut, it would name another file, which '=' and '-' would delete
      Log(1, "parse_response: %s: entry too long, ignored", rsp_path);
      continue;
    }
    if (len < 2) continue; // no action, or no file after it
    char action;
    switch (raw[0]) {
    case '+': action = 0; break;
    case '=': action = 'd'; break;
    case '-': action = 'a'; break;
    default: continue;
    }
    std::string file(raw + 1, len - 1);
    q_add_file(q, file.c_str(), fa, 'h', action, 0);
  }
  return q;
}

// evt_cmdline - the command with its macros replaced
int evt_cmdline(std::string& out, const char* command, const char* path, const ftnaddress* addrs,
                int count, int secure, int listed, const char* host, int session_fd) {
  if (!command) command = "";
  if (!path) path = "";
  if (!host) host = "";
  const bool path_refused = !valid_text(path);
  const std::string file_text = path_refused ? "-" : path;
  if (path_refused) Log(4, "Invalid filename (%s) received!", path);
  std::string host_text;
  bool host_done = false; // the peer's address is looked up only when *H is used

  out.clear();
  out.reserve(1024);
  bool uses_file = false;
  const size_t n = std::strlen(command);
  for (size_t i = 0; i < n; ++i) {
    if (command[i] != '*' || i + 1 >= n) {
      out += command[i];
      continue;
    }
    const char m = command[i + 1];
    switch (m) {
    case 'A':
    case 'a':
      if (i + 2 < n && command[i + 2] >= '0' && command[i + 2] <= '9') {
        out += address_text(addrs, count, command[i + 2] - '0');
        i += 2;
      } else {
        out += address_text(addrs, count, 0);
        i += 1;
      }
      break;
    case 'F':
    case 'f':
    case 'N':
    case 'n':
      out += file_text;
      uses_file = true;
      i += 1;
      break;
    case 'H':
    case 'h':
      if (!host_done) {
        host_text = valid_host(host) ? std::string(host) : peer_dotted(session_fd);
        host_done = true;
      }
      out += host_text;
      i += 1;
      break;
    case 'L':
    case 'l':
      out += listed ? '1' : '0';
      i += 1;
      break;
    case 'P':
    case 'p':
      out += secure ? '1' : '0';
      i += 1;
      break;
    default:
      out += '*';
      break;
    }
  }
  if (uses_file && path_refused) {
    Log(1, "Security problem. Execution aborted...");
    return 0;
  }
  return 1;
}

// run_args - replace the macros and run the command
int run_args(const char* command, const char* path, const ftnaddress* addrs, int count,
             int secure, int listed, const char* host, int session_fd) {
  std::string line;
  if (!evt_cmdline(line, command, path, addrs, count, secure, listed, host, session_fd)) return 0;
  return run(line.c_str()) == -1 ? 0 : 1;
}
