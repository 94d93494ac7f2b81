// tools.hpp - the log and the small helpers every module uses
//
// Log        one record to the console, the text log file and syslog; level 0 is fatal;
//            log_pass lets the records of one pass of a loop share one look at the file,
//            log_hold/log_release write a burst of records at once (log_write_held what
//            was gathered so far), log_set_clock sets the clock of the time stamps
//            (made once a second)
// strings    strnzcpy strnzcat strlower o_stricmp o_strnicmp cut_string
// wire text  strquote strdequote strwipe
// arguments  parse_args print_args arg_copy ed get_os_string
// files      is_sep write_all mkpath0 mkpath create_empty_sem_file create_sem_file touch delete_file trunc_file
// kinds      ispkt istic isarcmail (pattern matching itself is in pmatch.hpp)
// other      rnd current_pid
//
// Sizes passed with a buffer are always the whole buffer, terminator included.
// Both '/' and '\' count as path separators in the path helpers.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "util/pmatch.hpp"
#include "util/xalloc.hpp"

// Log - write one record at the given level; level 0 ends the process with status 1
// (the exit clean-up runs); a negative level is a console-only status line. Control
// bytes brought in by the arguments are written "\x%02x"; the format's own text is kept.
void Log(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// log_write - the same record without ending the process, whatever the level (for the
// few fatal records that end with another exit status).
void log_write(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// log_set_fatal_hook - fn runs after a fatal record, before the exit; it may throw to go on
// instead (the configuration check reports every problem that way). Null: none.
void log_set_fatal_hook(void (*fn)());

// log_console_only - while on, records reach the console only (a check run must not write
// into the log file or syslog of a running daemon).
void log_console_only(bool on);
// log_console_floor - records up to level reach the console whatever conlog says (-1:
// off): a check run shows its warnings.
void log_console_floor(int level);

// log_pass - the records from here to the next call (within the same second) may share one
// look at whether the log file was renamed or removed: a loop that writes records in
// bursts calls it once per pass. Until it is first called every record looks.
void log_pass();

// log_hold, log_release - between them the records for the log file (errors excepted,
// which go at once after those gathered) are gathered and written with one write, in
// their order: a burst of records costs one call. Several holders may hold at once (a
// group of received files, the passes of a session loop over input read ahead, one
// output or input step of a session over many files); the records go when none holds
// any more, and a release by one that does not hold changes nothing for the others.
// LogHold holds for its scope.
enum class log_holder : unsigned { group = 1, burst = 2, step = 4 };
void log_hold(log_holder who = log_holder::group);
void log_release(log_holder who = log_holder::group);
// log_write_held - what the holders gathered so far goes to the log file now, and they go on
// holding (a confirmation is sent only after the records of its file are written).
void log_write_held();
struct LogHold {
  explicit LogHold(log_holder who = log_holder::group) : who_(who) { log_hold(who_); }
  ~LogHold() { log_release(who_); }
  LogHold(const LogHold&) = delete;
  LogHold& operator=(const LogHold&) = delete;

private:
  log_holder who_;
};

// log_set_clock - the clock of the records' time stamps (seconds; null: the system's).
// The stamp is made once for the records of one second.
void log_set_clock(time_t (*clock)());

// log_reset_state - forget that this image wrote to the log file and opened syslog
// (a new program image starts that way; tests use it).
void log_reset_state();

// --- strings ---
char* strnzcpy(char* dst, const char* src, size_t size);
char* strnzcat(char* dst, const char* src, size_t size);
char* strlower(char* s);
int o_stricmp(const char* a, const char* b);
int o_strnicmp(const char* a, const char* b, size_t n);

// cut_string - the text cut to at most n characters (the one place such cuts are made
// for std::string values: 4094 for paths, 254 for wire names, 40 for passwords, ...).
std::string cut_string(const std::string& s, size_t n);

// Flag bits of strquote.
constexpr int SQ_CNTRL = 1; // quote control characters
constexpr int SQ_SPACE = 2; // quote white space

std::string strquote(const std::string& s, int flags);
std::string strdequote(const std::string& s);
char* strwipe(char* s);
std::string& strwipe(std::string& s);

// parse_args - split text in place into argc words (see tools.cpp); 1 = all found.
int parse_args(int argc, char** argv, char* text, const char* name);
// print_args - render an argument list for the log into buf (a size below 6 is fatal).
char* print_args(char* buf, size_t size, int argc, char* const* argv);
// arg_copy - an owned copy of an argument vector (the restart's), from which arguments
// can be dropped; argv() is ended by a null entry and valid until the next change.
class arg_copy {
public:
  arg_copy() = default;
  arg_copy(int argc, char* const* argv) : args_(argv, argv + argc) {}
  int size() const { return static_cast<int>(args_.size()); }
  const char* operator[](int i) const { return args_[static_cast<size_t>(i)].c_str(); }
  // erase - drop argument i (the later ones move down)
  void erase(int i) { args_.erase(args_.begin() + i); }
  char** argv();

private:
  std::vector<std::string> args_;
  std::vector<char*> ptrs_;
};
// ed - replace every case-insensitive occurrence of search in text by replacement;
// the scan resumes right after each inserted text.
std::string ed(const std::string& text, const char* search, const char* replacement);
const char* get_os_string();

// --- paths and files ---
// is_sep - a path separator, '/' or '\'.
inline bool is_sep(char c) { return c == '/' || c == '\\'; }
// write_all - the whole buffer to fd, across short writes and EINTR; false with errno set.
bool write_all(int fd, const char* p, size_t n);
int mkpath0(const char* dir);
int mkpath(const char* path);
int create_empty_sem_file(const char* path);
int create_sem_file(const char* path);
int touch(const char* path, time_t t);
int delete_file(const char* path); // the delete action; logs its result
int trunc_file(const char* path);  // the truncate action; logs its result

// process_gone - no process of that id lives on this host (ids below 1 never count).
bool process_gone(long pid);

// --- file kinds by name ---
int ispkt(const char* name);
int istic(const char* name);
int isarcmail(const char* name);

// rnd - seeded on first use in a process; the current time plus the next random number.
unsigned long rnd();

// current_pid - this process's id without a system call after the first (reset in a
// forked child).
pid_t current_pid();
