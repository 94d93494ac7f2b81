// support.cpp - sandbox, guarded calls and fixtures of the fuzz targets (see support.hpp)
#include "support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/readcfg.hpp"
#include "config/settings.hpp"
#include "protocol/protocol.hpp"

namespace fuzz {
namespace {

// Stays empty until init stores the realpath of the new directory, with no closing slash; inside()
// and in_root() rely on that form.
std::string sandbox;
policy rules;
// A count and not a flag, so the end of an inner target_scope leaves the guards of an outer one
// on.
int scope_depth = 0;

// normalize - an absolute path with ".", ".." and repeated slashes resolved by text.
std::string normalize(const char* path) {
  // A relative path is taken from the current directory: with /s/t current, "a/../../b" gives the
  // parts s, t, a, then loses a and t, and comes out as "/s/b".
  std::string full;
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    full = getcwd(cwd, sizeof cwd) ? cwd : "/nonexistent";
    full += '/';
  }
  full += path;
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < full.size()) {
    size_t j = full.find('/', i);
    if (j == std::string::npos) j = full.size();
    std::string part = full.substr(i, j - i);
    if (part == "..") {
      // A ".." at the top has nothing to remove and stays at the root, as it does in the file
      // system.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

bool inside(const char* path) {
  std::string n = normalize(path);
  // The slash belongs to the comparison: without it a sibling such as /tmp/x-AB2 would count as
  // inside /tmp/x-AB.
  return n == sandbox || n.compare(0, sandbox.size() + 1, sandbox + "/") == 0;
}

// allowed - may the code under test touch path this way? false with errno EACCES.
bool allowed(const char* op, const char* path, bool writes) {
  // A null path goes on to the real call, which handles it as it would without the guard.
  if (scope_depth == 0 || !path || inside(path)) return true;
  outside how = writes ? rules.writes : rules.reads;
  if (how == outside::finding)
    finding("%s of `%s', outside the sandbox %s", op, path, sandbox.c_str());
  // Reached only under outside::deny, since finding() does not return. The code under test then
  // sees an ordinary permission failure.
  errno = EACCES;
  return false;
}

// "r+" counts as writing because of the plus sign; "r" and "rb" count as reading.
bool mode_writes(const char* mode) {
  return std::strchr(mode, 'w') || std::strchr(mode, 'a') || std::strchr(mode, '+');
}

int remove_entry(const char* path, const struct stat*, int, struct FTW* ftw) {
  // Level 0 is the directory the walk started from. It is kept, so wipe() can empty a tree that is
  // still the current directory.
  if (ftw->level == 0) return 0;
  return ::remove(path);
}

// remove_sandbox - at a normal end; after a finding the sandbox stays for a look.
void remove_sandbox() {
  if (sandbox.empty()) return;
  // FTW_DEPTH visits the contents before their directory, which is then empty when it is removed.
  // FTW_PHYS keeps the walk from following symbolic links, so a link goes but its target stays.
  nftw(sandbox.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  ::rmdir(sandbox.c_str());
}

} // namespace

namespace {

// absolute - path made absolute against dir (an empty path stays empty).
std::string absolute(const std::string& path, const std::string& dir) {
  if (path.empty() || path[0] == '/') return path;
  return dir + "/" + path;
}

// absolute_args - the fuzzer's command line with its paths made absolute, and an
// artifact prefix of the starting directory unless one is given.
void absolute_args(int* argc, char*** argv, const std::string& cwd) {
  // Static because the caller's argv points into these strings long after this function has
  // returned.
  static std::vector<std::string> args;
  static std::vector<char*> ptrs;
  static const char* const path_flags[] = {"-artifact_prefix=", "-exact_artifact_path=", "-dict=",
                                           "-merge_control_file=", "-features_dir="};
  bool prefix_given = false;
  for (int i = 0; i < *argc; ++i) {
    std::string a = (*argv)[i];
    // A word without a dash is a corpus directory or an input. argv[0] takes the other branch,
    // matches no flag and stays as it is.
    if (i > 0 && !a.empty() && a[0] != '-') {
      a = absolute(a, cwd);
    } else {
      for (const char* flag : path_flags) {
        size_t n = strlen(flag);
        // Started in /w, "-dict=d.txt" becomes "-dict=/w/d.txt"; flags that are not in the list
        // are left alone.
        if (a.compare(0, n, flag) != 0) continue;
        std::string value = absolute(a.substr(n), cwd);
        // a prefix that names a directory keeps its closing slash
        if (a.size() > n && a.back() == '/' && value.back() != '/') value += '/';
        a = flag + value;
        if (strcmp(flag, "-artifact_prefix=") == 0) prefix_given = true;
      }
    }
    args.push_back(a);
  }
  if (!prefix_given) args.push_back("-artifact_prefix=" + cwd + "/");
  // Pointers are taken only once args is complete, because a later push_back could move the
  // strings and leave them dangling.
  for (std::string& a : args) ptrs.push_back(a.data());
  // The closing null that argv needs; argc does not count it.
  ptrs.push_back(nullptr);
  *argc = static_cast<int>(args.size());
  *argv = ptrs.data();
}

} // namespace

// init - the sandbox below $TMPDIR, entered; the policy; the log quiet.
void init(int* argc, char*** argv, const char* name, const policy& p) {
  char cwd[PATH_MAX];
  // Has to come before the chdir below, as relative paths on the command line refer to the
  // starting directory.
  if (argc && argv && getcwd(cwd, sizeof cwd)) absolute_args(argc, argv, cwd);
  rules = p;
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestd-fuzz-" + name + "-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer with its own
  // closing NUL.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    perror("mkdtemp");
    abort();
  }
  char real[PATH_MAX];
  // getcwd reports a path free of symbolic links, so the sandbox name must be resolved too, or
  // relative paths inside it would compare as outside.
  if (!realpath(buf.data(), real) || chdir(real) != 0) {
    perror(buf.data());
    abort();
  }
  sandbox = real;
  // Handlers run at exit() but not at abort(), which is how a finding leaves its sandbox behind.
  atexit(remove_sandbox);
  // a fixed zone: the log's time conversion then needs no zone file for each record
  setenv("TZ", "UTC0", 1);
  // Makes the C library take up the TZ value just set.
  tzset();
  quiet_log();
  // a target never forks: a session flushes its received files by itself
  set_flushing_process(flushing_process::never);
}

const std::string& root() { return sandbox; }

std::string in_root(std::string_view rel) { return sandbox + "/" + std::string(rel); }

target_scope::target_scope() { ++scope_depth; }
target_scope::~target_scope() { --scope_depth; }

// quiet_log - nothing on the console unless KESTD_FUZZ_LOG asks for it.
void quiet_log() {
  const char* level = getenv("KESTD_FUZZ_LOG");
  // INT_MIN is the lowest threshold an int can hold. A value in the variable that is not a number
  // reads as 0.
  conlog = level ? atoi(level) : INT_MIN;
  logpath[0] = '\0';
  syslog_facility = -1;
}

// finding - report and abort.
void finding(const char* fmt, ...) {
  // Standard error is unbuffered, so the message is out before abort(), which flushes nothing.
  fprintf(stderr, "==fuzz finding== ");
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
  abort();
}

void write_file(const std::string& path, std::string_view data) {
  FILE* f = ::fopen(path.c_str(), "wb");
  // fclose is checked as well, since buffered data may fail to reach the file only at that point.
  // Empty data is fine and makes an empty file.
  if (!f || fwrite(data.data(), 1, data.size(), f) != data.size() || fclose(f) != 0) {
    perror(path.c_str());
    abort();
  }
}

void make_dir(const std::string& path) {
  // A directory that is already there is accepted, so fixtures can be set up again for each input.
  // Parents are not made: list "out" before "out/fidonet".
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    perror(path.c_str());
    abort();
  }
}

void wipe(const std::string& dir) {
  nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// load_config - a fixed configuration for the target; it must be accepted.
void load_config(const std::string& text) {
  settings_reset();
  readcfg_reset();
  quiet_log();
  std::string path = in_root("fixture.cfg");
  write_file(path, text);
  try {
    // Turns an exit() in the reader into exit_called. The scope ends during unwinding, so the
    // handler below runs with its guards off.
    target_scope scope;
    readcfg(path.c_str());
  } catch (const exit_called& e) {
    fprintf(stderr, "fuzz: the fixture configuration was refused (exit %d):\n%s", e.status,
            text.c_str());
    abort();
  }
  // Repeated so that the quiet settings hold whatever reading the configuration did to them.
  quiet_log();
}

namespace {

// Eight hex digits, a dot and two letters in either case: "0012ab9F.DT" fits, and "0012ab9f.hr"
// fits only when data_only is false.
bool pair_shaped(const std::string& name, bool data_only) {
  if (name.size() != 11 || name[8] != '.') return false;
  for (int i = 0; i < 8; ++i)
    if (!isxdigit(static_cast<unsigned char>(name[i]))) return false;
  std::string ext = name.substr(9);
  for (char& c : ext) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return ext == "dt" || (!data_only && ext == "hr");
}

void split(const std::string& path, std::string& dir, std::string& base) {
  size_t slash = path.rfind('/');
  dir = slash == std::string::npos ? "." : path.substr(0, slash);
  base = slash == std::string::npos ? path : path.substr(slash + 1);
}

// replaced_whole - a hold or try file put in place under its name from the one this
// process wrote it under (NAME.PID.new)
bool replaced_whole(const std::string& from, const std::string& to) {
  const bool kind = to.size() > 4 && (to.compare(to.size() - 4, 4, ".hld") == 0 ||
                                      to.compare(to.size() - 4, 4, ".try") == 0);
  // The part after the target name needs at least six characters, a dot, one digit and ".new";
  // this also keeps the subtractions below in range.
  if (!kind || from.size() <= to.size() + 5 || from.compare(0, to.size(), to) != 0) return false;
  const std::string rest = from.substr(to.size());
  if (rest[0] != '.' || rest.compare(rest.size() - 4, 4, ".new") != 0) return false;
  // For "a.hld.123.new" replacing "a.hld" the rest is ".123.new", and the characters tested are
  // "123".
  return std::all_of(rest.begin() + 1, rest.end() - 4,
                     [](char c) { return isdigit(static_cast<unsigned char>(c)) != 0; });
}

} // namespace

// Both paths are normalized first, so different spellings of one directory compare equal. An empty
// result permits the rename; any other text is the reason fuzz_rename reports.
std::string received_rename(const char* from, const char* to) {
  std::string from_dir, from_base, to_dir, to_base;
  split(normalize(from), from_dir, from_base);
  split(normalize(to), to_dir, to_base);
  if (from_dir != to_dir) return "moves between directories";
  // Tested before the inbound rule, so hold and try files may be replaced in any directory of the
  // sandbox.
  if (replaced_whole(from_base, to_base)) return "";
  if (from_dir != in_root("in/secure") && from_dir != in_root("in/insecure")) return "not in an inbound";
  if (!pair_shaped(from_base, true)) return "not a pair's data file";
  // Here the "hr" ending counts too, so neither half of a pair can appear as a final name.
  if (pair_shaped(to_base, false)) return "a final name shaped like a pair's";
  for (char c : to_base)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\' || c == ':')
      return "a control character, backslash or colon in the final name";
  return "";
}

std::vector<int> open_fds() {
  std::vector<int> fds;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return fds;
  int own = dirfd(d);
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = atoi(e->d_name);
    // The descriptor of this listing is closed before the function returns, so it must not be
    // counted.
    if (fd != own) fds.push_back(fd);
  }
  closedir(d);
  // readdir promises no order, and check_fds compares the lists element by element.
  std::sort(fds.begin(), fds.end());
  return fds;
}

void check_fds(const std::vector<int>& before) {
  std::vector<int> now = open_fds();
  // the fuzzer's own threads open a file now and then: only a lasting difference counts
  for (int tries = 0; now != before && tries < 3; ++tries) {
    // Three tries of a millisecond each give a passing difference time to vanish.
    usleep(1000);
    now = open_fds();
  }
  if (now == before) return;
  std::string was, is;
  for (int fd : before) was += " " + std::to_string(fd);
  for (int fd : now) is += " " + std::to_string(fd);
  finding("open descriptors changed:%s before,%s after", was.c_str(), is.c_str());
}

std::string text_of(const uint8_t* data, size_t size, size_t max) {
  size_t n = 0;
  while (n < size && n < max && data[n]) ++n;
  return std::string(reinterpret_cast<const char*>(data), n);
}

} // namespace fuzz

// The project's calls, renamed by fuzz/hooked.syms.
extern "C" {

[[noreturn]] void fuzz_exit(int status) {
  // Unwinding runs destructors, so scopes opened below the catching function are closed again.
  if (fuzz::scope_depth > 0) throw fuzz::exit_called{status};
  ::exit(status);
}

FILE* fuzz_fopen(const char* path, const char* mode) {
  if (!fuzz::allowed("fopen", path, fuzz::mode_writes(mode))) return nullptr;
  return ::fopen(path, mode);
}

int fuzz_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  // O_RDONLY is zero and sets none of these bits. O_CREAT counts as writing even with it, as the
  // call may make a file.
  bool writes = (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) != 0;
  if (!fuzz::allowed("open", path, writes)) return -1;
  return ::open(path, flags, mode);
}

int fuzz_rename(const char* from, const char* to) {
  // Both names count as written: the rename takes one away and may replace the other.
  if (!fuzz::allowed("rename", from, true) || !fuzz::allowed("rename", to, true)) return -1;
  if (fuzz::scope_depth > 0 && fuzz::rules.renames) {
    std::string why = fuzz::rules.renames(from, to);
    if (!why.empty()) fuzz::finding("rename of `%s' to `%s': %s", from, to, why.c_str());
  }
  return ::rename(from, to);
}

int fuzz_unlink(const char* path) {
  if (!fuzz::allowed("unlink", path, true)) return -1;
  return ::unlink(path);
}

int fuzz_mkdir(const char* path, mode_t mode) {
  if (!fuzz::allowed("mkdir", path, true)) return -1;
  return ::mkdir(path, mode);
}

int fuzz_rmdir(const char* path) {
  if (!fuzz::allowed("rmdir", path, true)) return -1;
  return ::rmdir(path);
}

int fuzz_utime(const char* path, const struct utimbuf* times) {
  if (!fuzz::allowed("utime", path, true)) return -1;
  return ::utime(path, times);
}

int fuzz_system(const char* command) {
  if (fuzz::scope_depth == 0) return ::system(command);
  // system(nullptr) asks whether a shell exists, and 0 answers that there is none.
  if (!command) return 0;
  if (!fuzz::rules.commands) fuzz::finding("system(\"%s\") from this target", command);
  std::string why = fuzz::rules.commands(command);
  if (!why.empty()) fuzz::finding("unsafe command `%s': %s", command, why.c_str());
  // The caller is told that the command succeeded, so its code after a successful command is
  // exercised too.
  return 0; // nothing is run
}

pid_t fuzz_fork() {
  // init turns off the session's flushing process, so a session has no need of this call for its
  // received files.
  if (fuzz::scope_depth > 0) fuzz::finding("fork() from a fuzz target");
  return ::fork();
}

int fuzz_execv(const char* path, char* const argv[]) {
  if (fuzz::scope_depth > 0) fuzz::finding("execv(%s) from a fuzz target", path);
  return ::execv(path, argv);
}

int fuzz_execvp(const char* file, char* const argv[]) {
  if (fuzz::scope_depth > 0) fuzz::finding("execvp(%s) from a fuzz target", file);
  return ::execvp(file, argv);
}

} // extern "C"
