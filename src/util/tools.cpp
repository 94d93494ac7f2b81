// tools.cpp - the log and the string, argument and file helpers
//
// Log writes one record to the console (stderr, threshold conlog), the text log file
// (threshold loglevel; kept open for appending, one write per record, so the records of
// several processes never mix; reopened when logpath changes or names another file than
// the open one, as after a removal or a log rotation: one stat per record instead of an
// open and a close, and in a session one per pass of its loop and second, see log_pass)
// and
// syslog (threshold loglevel, when a facility is set). Level 0 ends the process with
// status 1, so the exit clean-up registered with atexit runs. Negative levels are
// console status lines without a newline. Control bytes that the arguments bring in
// (names and texts of remote peers) are written "\x%02x" as the wire quotes them, so
// nothing from outside reaches a terminal or the log file raw; a record that no
// destination takes costs nothing but the threshold tests.
//
// The file helpers log their failures: "Can't create %s: %s", "Can't write to %s (handle
// %d): %s", "Can't write %d bytes to %s, wrote only %d", "created %s", "error unlinking
// `%s': %s", "unlinked `%s'", "cannot truncate `%s': %s", "truncated %s".
#include "util/tools.hpp"

#include <fcntl.h>
#include <signal.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <syslog.h>
#include <unistd.h>
#include <utime.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <type_traits>
#include <vector>

#include "config/settings.hpp"
#include "util/raii.hpp"

namespace {

int first_time = 1;
int syslog_opened = 0;
bool console_only = false;
int console_floor = -1; // records up to this level reach the console whatever conlog says
void (*fatal_hook)() = nullptr;

// The log file as it was opened: the descriptor, the name it was opened by and the file it
// is.
struct open_log {
  int fd = -1;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
};
open_log log_file;

// Records gathered between log_hold and log_release, for one write; room for them is made
// once, so gathering never allocates.
constexpr size_t HELD_MAX = 32768;
unsigned holders = 0; // bits of log_holder
std::vector<char> held_records;

// Passes (log_pass): whether the name was looked at in this pass, and in which second.
bool log_passes = false;
bool pass_looked = false;
time_t looked_at = 0;

// close_log_file - give up the descriptor of the log file.
void close_log_file() {
  if (log_file.fd >= 0) close(log_file.fd);
  log_file.fd = -1;
}

// log_fd - the descriptor of logpath for appending a record, -1 when it cannot be opened.
int log_fd() {
  if (log_file.fd >= 0 && log_file.path == logpath) {
    const time_t now = time(nullptr);
    if (log_passes && pass_looked && now == looked_at) return log_file.fd;
    struct stat st;
    if (stat(logpath, &st) == 0 && st.st_dev == log_file.dev && st.st_ino == log_file.ino) {
      pass_looked = true;
      looked_at = now;
      return log_file.fd;
    }
  }
  close_log_file();
  int fd = -1;
  for (int i = 0; i < 10 && fd < 0; ++i)
    fd = open(logpath, O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  if (fd <= 2) {
    // Never one of the standard descriptors: those are pointed at the null device later
    // (inetd role), and the records would go with them.
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    if (high < 0) return -1;
    fd = high;
  }
  struct stat st {};
  fstat(fd, &st);
  log_file.fd = fd;
  log_file.path = logpath;
  log_file.dev = st.st_dev;
  log_file.ino = st.st_ino;
  pass_looked = true; // opened by its name just now
  looked_at = time(nullptr);
  return fd;
}
const char marks[] = "!?+-";
const int log_levels[] = {3, 4, 5, 6, 6, 6, 6, 7};

enum class console_style { terminal, plain, journal };

// msgbuf - a growing text that never ends the process: Log must work when memory is
// short, so it grows with malloc and, failing that, keeps what it has.
class msgbuf {
public:
  msgbuf() = default;
  msgbuf(const msgbuf&) = delete;
  msgbuf& operator=(const msgbuf&) = delete;
  ~msgbuf() {
    if (p_ != local_) free(p_);
  }
  void put(const char* s, size_t n) {
    if (len_ + n + 1 > cap_ && !grow(len_ + n + 1)) n = cap_ - 1 - len_;
    memcpy(p_ + len_, s, n);
    len_ += n;
    p_[len_] = '\0';
  }
  void put(char c) { put(&c, 1); }
  // put_quoted - text that came from an argument: control bytes as the wire quotes them.
  void put_quoted(const char* s, size_t n) {
    static const char hex[] = "0123456789abcdef";
    size_t from = 0;
    for (size_t i = 0; i < n; ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != 0x7f) continue;
      put(s + from, i - from);
      const char q[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
      put(q, sizeof q);
      from = i + 1;
    }
    put(s + from, n - from);
  }
  const char* data() const { return p_; }
  size_t size() const { return len_; }

private:
  bool grow(size_t need) {
    size_t cap = cap_ * 2 > need ? cap_ * 2 : need;
    char* p = static_cast<char*>(p_ == local_ ? malloc(cap) : realloc(p_, cap));
    if (!p) return false;
    if (p_ == local_) memcpy(p, local_, len_ + 1);
    p_ = p;
    cap_ = cap;
    return true;
  }
  char local_[1024] = "";
  char* p_ = local_;
  size_t len_ = 0;
  size_t cap_ = sizeof local_;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// put_conversion - one conversion of the format with its argument(s), quoted.
template <class T>
void put_conversion(msgbuf& out, const char* fmt_piece, int nstar, const int* star, T value) {
  char local[256];
  auto render = [&](char* buf, size_t size) {
    if (nstar == 0) return snprintf(buf, size, fmt_piece, value);
    if (nstar == 1) return snprintf(buf, size, fmt_piece, star[0], value);
    return snprintf(buf, size, fmt_piece, star[0], star[1], value);
  };
  int n = render(local, sizeof local);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof local) {
    out.put_quoted(local, static_cast<size_t>(n));
    return;
  }
  char* big = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
  if (!big) {
    out.put_quoted(local, sizeof local - 1);
    return;
  }
  render(big, static_cast<size_t>(n) + 1);
  out.put_quoted(big, static_cast<size_t>(n));
  free(big);
}
#pragma GCC diagnostic pop

// put_decimal - a plain %d, %i, %u or their l and ll forms: the digits as printf writes
// them, without printf (the conversions of nearly every record).
template <class T>
void put_decimal(msgbuf& out, T value) {
  char digits[24];
  char* end = digits + sizeof digits;
  char* p = end;
  bool negative = value < 0;
  // the magnitude in the unsigned type, so the most negative value has one too
  auto m = static_cast<std::make_unsigned_t<T>>(value);
  if (negative) m = static_cast<std::make_unsigned_t<T>>(0 - m);
  do {
    *--p = static_cast<char>('0' + m % 10);
    m /= 10;
  } while (m != 0);
  if (negative) *--p = '-';
  out.put(p, static_cast<size_t>(end - p));
}

// format_message - the message as printf would make it, except that control bytes an
// argument brings in (names and texts from remote peers) are written "\x%02x", as the
// wire quotes them. The format's own text, newlines included, stays as it is.
void format_message(msgbuf& out, const char* fmt, va_list ap) {
  const char* f = fmt;
  while (*f) {
    if (*f != '%') {
      const char* lit = f;
      while (*f && *f != '%') ++f;
      out.put(lit, static_cast<size_t>(f - lit));
      continue;
    }
    if (f[1] == '%') {
      out.put('%');
      f += 2;
      continue;
    }
    const char* begin = f++;
    int star[2];
    int nstar = 0;
    while (*f && strchr("-+ #0'I", *f)) ++f;
    if (*f == '*') {
      star[nstar++] = va_arg(ap, int);
      ++f;
    }
    while (isdigit(static_cast<unsigned char>(*f))) ++f;
    if (*f == '.') {
      ++f;
      if (*f == '*') {
        star[nstar++] = va_arg(ap, int);
        ++f;
      }
      while (isdigit(static_cast<unsigned char>(*f))) ++f;
    }
    char len = 0; // 'h', 'l', 'q' (ll), 'L', 'j', 'z', 't'; hh reads an int as h does
    if (*f && strchr("hlqLjzt", *f)) {
      len = *f++;
      if ((len == 'h' || len == 'l') && *f == len) {
        if (len == 'l') len = 'q';
        ++f;
      }
    }
    char conv = *f;
    if (!conv) break;
    ++f;
    size_t fmt_len = static_cast<size_t>(f - begin);
    // No flag, width or precision (fmt_len counts the % and the length letters): the
    // common conversions go without printf.
    const size_t plain_len = 2 + (len == 'l' ? 1 : len == 'q' ? 2 : 0);
    if (fmt_len == plain_len && (len == 0 || len == 'l' || len == 'q')) {
      bool done = true;
      if (conv == 's' && len == 0) {
        const char* text = va_arg(ap, const char*);
        if (!text) text = "(null)";
        out.put_quoted(text, strlen(text));
      } else if (conv == 'd' || conv == 'i') {
        if (len == 'l') put_decimal(out, va_arg(ap, long));
        else if (len == 'q') put_decimal(out, va_arg(ap, long long));
        else put_decimal(out, va_arg(ap, int));
      } else if (conv == 'u') {
        if (len == 'l') put_decimal(out, va_arg(ap, unsigned long));
        else if (len == 'q') put_decimal(out, va_arg(ap, unsigned long long));
        else put_decimal(out, va_arg(ap, unsigned));
      } else {
        done = false;
      }
      if (done) continue;
    }
    char fmt_piece[64];
    if (fmt_len >= sizeof fmt_piece) break; // no format of ours is like this
    memcpy(fmt_piece, begin, fmt_len);
    fmt_piece[fmt_len] = '\0';
    switch (conv) {
    case 'd': case 'i':
      if (len == 'l') put_conversion(out, fmt_piece, nstar, star, va_arg(ap, long));
      else if (len == 'q') put_conversion(out, fmt_piece, nstar, star, va_arg(ap, long long));
      else if (len == 'j') put_conversion(out, fmt_piece, nstar, star, va_arg(ap, intmax_t));
      else if (len == 'z') put_conversion(out, fmt_piece, nstar, star, va_arg(ap, ssize_t));
      else if (len == 't') put_conversion(out, fmt_piece, nstar, star, va_arg(ap, ptrdiff_t));
      else put_conversion(out, fmt_piece, nstar, star, va_arg(ap, int));
      break;
    case 'o': case 'u': case 'x': case 'X':
      if (len == 'l') put_conversion(out, fmt_piece, nstar, star, va_arg(ap, unsigned long));
      else if (len == 'q') put_conversion(out, fmt_piece, nstar, star, va_arg(ap, unsigned long long));
      else if (len == 'j') put_conversion(out, fmt_piece, nstar, star, va_arg(ap, uintmax_t));
      else if (len == 'z') put_conversion(out, fmt_piece, nstar, star, va_arg(ap, size_t));
      else if (len == 't') put_conversion(out, fmt_piece, nstar, star, va_arg(ap, ptrdiff_t));
      else put_conversion(out, fmt_piece, nstar, star, va_arg(ap, unsigned));
      break;
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
      if (len == 'L') put_conversion(out, fmt_piece, nstar, star, va_arg(ap, long double));
      else put_conversion(out, fmt_piece, nstar, star, va_arg(ap, double));
      break;
    case 'c':
      if (len == 'l') put_conversion(out, fmt_piece, nstar, star, va_arg(ap, wint_t));
      else put_conversion(out, fmt_piece, nstar, star, va_arg(ap, int));
      break;
    case 's':
      if (len == 'l') put_conversion(out, fmt_piece, nstar, star, va_arg(ap, const wchar_t*));
      else put_conversion(out, fmt_piece, nstar, star, va_arg(ap, const char*));
      break;
    case 'p':
      put_conversion(out, fmt_piece, nstar, star, va_arg(ap, void*));
      break;
    case 'n':
      (void)va_arg(ap, void*); // nothing is stored through a log format
      break;
    case 'm':
      out.put_quoted(strerror(errno), strlen(strerror(errno)));
      break;
    default:
      out.put(fmt_piece, fmt_len); // unknown: as written, and no argument taken
      break;
    }
  }
}

// The clock of the records' time stamps (log_set_clock).
time_t system_seconds() { return time(nullptr); }
time_t (*log_clock)() = system_seconds;

// record_stamp - the local time of the records of one second, and its text in the log
// file, made once for all of them. It holds for as long as the clock shows that second;
// the time zone is read once per process in any case.
struct record_stamp {
  time_t at = 0;
  bool made = false;
  struct tm tm {};
  char text[32] = "";
  size_t len = 0;
};
record_stamp last_stamp;

// stamp_of - the stamp of second now, made anew when the second is another.
const record_stamp& stamp_of(time_t now) {
  record_stamp& s = last_stamp;
  if (s.made && s.at == now) return s;
  s.at = now;
  s.made = true;
  localtime_r(&now, &s.tm);
  s.len = strftime(s.text, sizeof s.text, "%d %b %H:%M:%S", &s.tm);
  return s;
}

// console_kind - what standard error is now (it changes when the process detaches).
console_style console_kind() {
  if (isatty(2)) return console_style::terminal;
  const char* js = getenv("JOURNAL_STREAM");
  if (js && *js) {
    // "device:inode" of the stream the journal reads; stderr may have been redirected since
    unsigned long long dev = 0, ino = 0;
    struct stat st;
    if (sscanf(js, "%llu:%llu", &dev, &ino) == 2 && fstat(2, &st) == 0 &&
        static_cast<unsigned long long>(st.st_dev) == dev &&
        static_cast<unsigned long long>(st.st_ino) == ino)
      return console_style::journal;
  }
  return console_style::plain;
}

// syslog_priority - the syslog priority of a level.
int syslog_priority(int level) { return level >= 0 && level < 8 ? log_levels[level] : 7; }

// write_console - the console record. A terminal gets blanks and a CR first, which wipe a
// progress line standing there; a pipe or file gets plain lines, and the journal a "<N>"
// priority in front of each; status lines (negative levels) are for a terminal only.
void write_console(int level, char mark, const struct tm& tm_now, int pid, const msgbuf& msg) {
  console_style style = console_kind();
  if (level < 0 && style != console_style::terminal) return;
  char hm[16];
  strftime(hm, sizeof hm, "%H:%M", &tm_now);
  if (style == console_style::terminal)
    fprintf(stderr, "%30.30s\r%c %s [%i] ", " ", mark, hm, pid);
  else if (style == console_style::journal)
    fprintf(stderr, "<%i>%c %s [%i] ", syslog_priority(level), mark, hm, pid);
  else
    fprintf(stderr, "%c %s [%i] ", mark, hm, pid);
  fwrite(msg.data(), 1, msg.size(), stderr);
  if (level >= 0) fputc('\n', stderr);
  fflush(stderr);
}

// flush_held - the gathered records to the log file, in one write.
void flush_held() {
  if (held_records.empty()) return;
  if (int fd = log_fd(); fd >= 0)
    write_all(fd, held_records.data(), held_records.size());
  else
    fprintf(stderr, "Cannot open %s: %s!\n", logpath, strerror(errno));
  held_records.clear();
}

// write_record - the record to every destination whose threshold admits it.
void write_record(int level, const char* fmt, va_list ap) {
  const bool to_console = level <= conlog || level <= console_floor;
  const bool to_file = level >= 0 && level <= loglevel && logpath[0] && !console_only;
  const bool to_syslog = level >= 0 && level <= loglevel && syslog_facility >= 0 && !console_only;
  if (!to_console && !to_file && !to_syslog) return; // the common case on busy paths

  int saved = errno;
  char mark = (level >= 0 && level < 4) ? marks[level] : ' ';
  const record_stamp& stamp = stamp_of(log_clock());
  const struct tm& tm_now = stamp.tm;
  int pid = static_cast<int>(current_pid());
  msgbuf msg;
  errno = saved; // for %m
  format_message(msg, fmt, ap);

  if (to_console) write_console(level, mark, tm_now, pid, msg);
  if (level < 0) return;

  if (to_file) {
    // one write per record (or per group of held records): records of several processes
    // never mix
    msgbuf rec;
    if (first_time) rec.put('\n');
    first_time = 0;
    rec.put(mark);
    rec.put(' ');
    rec.put(stamp.text, stamp.len);
    rec.put(" [", 2);
    put_decimal(rec, pid);
    rec.put("] ", 2);
    rec.put(msg.data(), msg.size());
    rec.put('\n');
    // errors are written at once, after what was gathered before them
    if (holders != 0 && level > 1 && held_records.size() + rec.size() <= HELD_MAX) {
      held_records.insert(held_records.end(), rec.data(), rec.data() + rec.size());
    } else {
      flush_held();
      if (int fd = log_fd(); fd >= 0)
        write_all(fd, rec.data(), rec.size());
      else
        fprintf(stderr, "Cannot open %s: %s!\n", logpath, strerror(errno));
    }
  }

  if (to_syslog) {
    if (!syslog_opened) {
      openlog("kestd", LOG_PID, syslog_facility);
      syslog_opened = 1;
    }
    syslog(syslog_priority(level), "%s", msg.data());
  }
}

} // namespace

// write_all - the whole buffer to fd; false with errno set when it could not be written.
bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Log - one record; level 0 ends the process with status 1.
void Log(int level, const char* fmt, ...) {
  int saved = errno;
  va_list ap;
  va_start(ap, fmt);
  write_record(level, fmt, ap);
  va_end(ap);
  if (level == 0) {
    if (fatal_hook) fatal_hook();
    exit(1);
  }
  errno = saved;
}

// log_set_fatal_hook - what runs between a fatal record and the exit.
void log_set_fatal_hook(void (*fn)()) { fatal_hook = fn; }

// log_console_only - keep records away from the log file and syslog.
void log_console_only(bool on) { console_only = on; }

// log_console_floor - records up to level reach the console whatever conlog says (-1: off).
void log_console_floor(int level) { console_floor = level; }

// log_write - one record without ending the process, whatever the level.
void log_write(int level, const char* fmt, ...) {
  int saved = errno;
  va_list ap;
  va_start(ap, fmt);
  write_record(level, fmt, ap);
  va_end(ap);
  errno = saved;
}

// log_set_clock - the clock of the time stamps; null: the system's.
void log_set_clock(time_t (*clock)()) { log_clock = clock ? clock : system_seconds; }

// log_reset_state - as if this image had written nothing yet.
void log_reset_state() {
  first_time = 1;
  last_stamp = record_stamp{};
  log_passes = false;
  holders = 0;
  held_records.clear();
  close_log_file();
  if (syslog_opened) closelog();
  syslog_opened = 0;
}

// log_hold - gather the log file's records until log_release.
void log_hold(log_holder who) {
  if (held_records.capacity() < HELD_MAX) held_records.reserve(HELD_MAX);
  holders |= static_cast<unsigned>(who);
}

// log_write_held - the gathered records now, whoever holds.
void log_write_held() { flush_held(); }

// log_release - once no one holds, write what was gathered, and each record at once again.
void log_release(log_holder who) {
  holders &= ~static_cast<unsigned>(who);
  if (holders == 0) flush_held();
}

// log_pass - a new pass of a loop that writes records in bursts.
void log_pass() {
  log_passes = true;
  pass_looked = false;
}

// strnzcpy - bounded copy that always terminates within size bytes.
char* strnzcpy(char* dst, const char* src, size_t size) {
  if (size == 0) return dst;
  size_t n = strnlen(src, size - 1);
  memmove(dst, src, n);
  dst[n] = '\0';
  return dst;
}

// strnzcat - bounded append; the whole string stays within size bytes.
char* strnzcat(char* dst, const char* src, size_t size) {
  size_t have = strnlen(dst, size);
  if (have + 1 >= size) return dst;
  strnzcpy(dst + have, src, size - have);
  return dst;
}

// strlower - lower-case in place (C locale).
char* strlower(char* s) {
  for (char* p = s; *p; ++p) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
  return s;
}

// o_stricmp - case-insensitive comparison.
int o_stricmp(const char* a, const char* b) {
  for (;; ++a, ++b) {
    // Equal bytes need no case folding (most comparisons are of equal domain names).
    if (*a == *b) {
      if (*a == '\0') return 0;
      continue;
    }
    int ca = tolower(static_cast<unsigned char>(*a));
    int cb = tolower(static_cast<unsigned char>(*b));
    if (ca != cb || ca == 0) return ca - cb;
  }
}

// o_strnicmp - case-insensitive comparison of at most n characters.
int o_strnicmp(const char* a, const char* b, size_t n) {
  for (; n > 0; --n, ++a, ++b) {
    int ca = tolower(static_cast<unsigned char>(*a));
    int cb = tolower(static_cast<unsigned char>(*b));
    if (ca != cb || ca == 0) return ca - cb;
  }
  return 0;
}

// cut_string - at most n characters of s.
std::string cut_string(const std::string& s, size_t n) {
  return s.size() <= n ? s : s.substr(0, n);
}

// strquote - the wire quoting of names and texts: "\x%02x" for the bytes that need it.
std::string strquote(const std::string& s, int flags) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool quote = c == '\\' || ((flags & SQ_CNTRL) && (c < 0x20 || c == 0x7f)) ||
                 ((flags & SQ_SPACE) && (c == ' ' || (c >= '\t' && c <= '\r')));
    if (quote) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {
int hexval(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
} // namespace

// strdequote - the inverse of strquote; other backslashes are copied as they are.
std::string strdequote(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      int hi = hexval(static_cast<unsigned char>(s[i + 2]));
      int lo = hexval(static_cast<unsigned char>(s[i + 3]));
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

namespace {
bool wiped(unsigned char c) { return c < 0x20 || c == 0x7f || c == '\\' || c == '/' || c == ':'; }
} // namespace

// strwipe - control characters, backslashes, slashes and colons become underscores.
char* strwipe(char* s) {
  for (char* p = s; *p; ++p)
    if (wiped(static_cast<unsigned char>(*p))) *p = '_';
  return s;
}

std::string& strwipe(std::string& s) {
  for (char& c : s)
    if (wiped(static_cast<unsigned char>(c))) c = '_';
  return s;
}

// parse_args - split text in place into argc white-space separated words.
int parse_args(int argc, char** argv, char* text, const char* name) {
  char* p = text;
  for (int i = 0; i < argc; ++i) {
    while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
    if (!*p) {
      Log(1, "%s: cannot parse args", name);
      return 0;
    }
    argv[i] = p;
    while (*p && !isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p) *p++ = '\0';
  }
  return 1;
}

// print_args - the arguments, each after a blank, quoted where they hold odd bytes.
char* print_args(char* buf, size_t size, int argc, char* const* argv) {
  if (size <= 5) Log(0, "%s: %i: %s: assertion failed", "tools", __LINE__, "sizeof_buf > 5");
  buf[0] = '\0';
  for (int i = 0; i < argc; ++i) {
    const char* a = argv[i];
    bool quote = *a == '\0';
    for (const char* p = a; *p && !quote; ++p) {
      unsigned char c = static_cast<unsigned char>(*p);
      quote = c <= 32 || c >= 128;
    }
    strnzcat(buf, " ", size);
    if (quote) strnzcat(buf, "\"", size);
    strnzcat(buf, a, size);
    if (quote) strnzcat(buf, "\"", size);
  }
  return buf;
}

// arg_copy::argv - the copy as execv takes it.
char** arg_copy::argv() {
  ptrs_.clear();
  for (std::string& a : args_) ptrs_.push_back(a.data());
  ptrs_.push_back(nullptr);
  return ptrs_.data();
}

// ed - replace every case-insensitive occurrence; a mismatch restarts the search text
// at the next character, and the scan resumes right after each inserted text.
std::string ed(const std::string& text, const char* search, const char* replacement) {
  if (!search || !*search) return text;
  const size_t slen = strlen(search);
  const std::string rep = replacement ? replacement : "";
  std::string s = text;
  size_t i = 0, j = 0;
  while (i < s.size()) {
    if (tolower(static_cast<unsigned char>(s[i])) != tolower(static_cast<unsigned char>(search[j]))) {
      j = 0;
      ++i;
      continue;
    }
    ++i;
    if (++j < slen) continue;
    size_t start = i - slen;
    s.replace(start, slen, rep);
    i = start + rep.size();
    j = 0;
  }
  return s;
}

// get_os_string - "/" and the system name, in a static buffer.
const char* get_os_string() {
  static char os[80];
  struct utsname u;
  if (uname(&u) == 0) {
    snprintf(os, sizeof os, "/%s", u.sysname);
  } else {
    strnzcpy(os, "/UNIX", sizeof os);
  }
  return os;
}

// mkpath0 - make a directory and its missing parents.
int mkpath0(const char* dir) {
  struct stat st;
  if (stat(dir, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 0;
    errno = ENOTDIR;
    return -1;
  }
  std::string path = dir;
  size_t sep = std::string::npos;
  for (size_t i = path.size(); i-- > 0;)
    if (is_sep(path[i])) {
      sep = i;
      break;
    }
  if (sep != std::string::npos && sep > 0) {
    if (mkpath0(path.substr(0, sep).c_str()) != 0) return -1;
  }
  if (!path.empty() && path.back() == ':') return 0;
  if (mkdir(dir, 0755) == 0) return 0;
  if (errno == EEXIST && stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return -1;
}

// mkpath - make the directories leading to a file.
int mkpath(const char* path) {
  char buf[4096];
  strnzcpy(buf, path, sizeof buf);
  char* last = nullptr;
  for (char* p = buf; *p; ++p)
    if (is_sep(*p)) last = p;
  if (!last) return 0;
  *last = '\0';
  if (!buf[0]) return 0;
  return mkpath0(buf);
}

// create_empty_sem_file - exclusive creation of an empty file; 1 = created.
int create_empty_sem_file(const char* path) {
  int fd = open(path, O_RDWR | O_CREAT | O_EXCL, 0666);
  if (fd < 0) return 0;
  close(fd);
  return 1;
}

// create_sem_file - exclusive creation holding the process id; 1 = created.
int create_sem_file(const char* path) {
  UniqueFd fd(open(path, O_RDWR | O_CREAT | O_EXCL, 0666));
  if (!fd) {
    Log(5, "Can't create %s: %s", path, strerror(errno));
    return 0;
  }
  char text[32];
  int len = snprintf(text, sizeof text, "%i\n", static_cast<int>(getpid()));
  ssize_t wrote = write(fd.get(), text, static_cast<size_t>(len));
  if (wrote < 0) {
    Log(2, "Can't write to %s (handle %d): %s", path, fd.get(), strerror(errno));
  } else if (wrote != len) {
    Log(2, "Can't write %d bytes to %s, wrote only %d", len, path, static_cast<int>(wrote));
  }
  fd.reset();
  Log(5, "created %s", path);
  return 1;
}

// process_gone - kill(pid, 0) says there is no such process (EPERM: it lives).
bool process_gone(long pid) {
  if (pid < 1 || pid > INT_MAX) return false;
  return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// touch - set access and modification times.
int touch(const char* path, time_t t) {
  struct utimbuf ut;
  ut.actime = ut.modtime = t;
  return utime(path, &ut);
}

// delete_file - remove a file, logging the result.
int delete_file(const char* path) {
  if (unlink(path) != 0) {
    Log(1, "error unlinking `%s': %s", path, strerror(errno));
    return -1;
  }
  Log(5, "unlinked `%s'", path);
  return 0;
}

// trunc_file - cut an existing file to length 0, logging the result.
int trunc_file(const char* path) {
  int fd = open(path, O_WRONLY | O_TRUNC);
  if (fd < 0) {
    Log(1, "cannot truncate `%s': %s", path, strerror(errno));
    return -1;
  }
  Log(4, "truncated %s", path);
  close(fd);
  return 0;
}

// ispkt - a mail packet by name.
int ispkt(const char* name) { return pmatch("*.[Pp][Kk][Tt]", name); }

// istic - a file-echo ticket by name.
int istic(const char* name) { return pmatch("*.?[Ii][Cc]", name); }

// isarcmail - an archived mail bundle by name (weekday extension and one character).
int isarcmail(const char* name) {
  static const char* const patterns[] = {"*.[Ss][Uu]?", "*.[Mm][Oo]?", "*.[Tt][Uu]?",
                                         "*.[Ww][Ee]?", "*.[Tt][Hh]?", "*.[Ff][Rr]?",
                                         "*.[Ss][Aa]?"};
  for (const char* p : patterns)
    if (pmatch(p, name)) return 1;
  return 0;
}

// rnd - the current time plus the next random number; seeds on first use.
unsigned long rnd() {
  static bool seeded = false;
  if (!seeded) {
    srand(static_cast<unsigned>(time(nullptr)));
    seeded = true;
  }
  return static_cast<unsigned long>(time(nullptr)) + static_cast<unsigned long>(rand());
}

// current_pid - getpid, asked once per process: a forked child asks anew.
pid_t current_pid() {
  static pid_t pid = 0;
  static bool fork_noted = false;
  if (!fork_noted) {
    pthread_atfork(nullptr, nullptr, [] { pid = 0; });
    fork_noted = true;
  }
  if (pid == 0) pid = getpid();
  return pid;
}
