// readflo.cpp - the lines of flow files and their path translation
//
// A flow-file line names one file to send; its first character says what becomes of
// the file once the remote has it:
//   ^path   delete it ('d')        #path   truncate it ('t')
//   ~...    line already done      (empty) nothing
//   path    leave it (0)
// Trailing white space is never part of a path. A line longer than a path can be is
// passed over whole, so that its tail is never taken for a path; it is logged (level 1)
// and marked done where the stream can be written, so that it is logged once and the
// flow file can be finished.
//
// trans_flo_line applies the ftrans rules in their configured order, each replacing
// every case-insensitive occurrence of its `from' text by its `to' text.
#include "outbound/readflo.hpp"

#include <cctype>
#include <cstring>

#include "config/readcfg.hpp"
#include "config/settings.hpp"
#include "util/tools.hpp"

namespace {

constexpr size_t MAX_PATH_CHARS = MAXPATHLEN_K - 2; // 4094

// read_line - the next line of flo without its line feed into buf (size bytes); 1 when
// a line was read, 0 at the end of the file; *too_long set when it did not fit. Read a
// character at a time, so that a NUL byte in the line cannot hide how long it is.
int read_line(char* buf, size_t size, FILE* flo, bool* too_long) {
  *too_long = false;
  size_t n = 0;
  bool any = false;
  int c;
  while ((c = std::getc(flo)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (n + 1 < size)
      buf[n++] = static_cast<char>(c);
    else
      *too_long = true; // the rest of this line is thrown away
  }
  buf[n] = '\0';
  return any ? 1 : 0;
}

// mark_passed_over - "~" over the first character of the line at start, then back to
// where reading goes on; a stream that cannot be written is left as it is.
void mark_passed_over(FILE* flo, long start) {
  long resume = std::ftell(flo);
  if (start < 0 || resume < 0 || std::fseek(flo, start, SEEK_SET) != 0) return;
  if (std::fputc('~', flo) == EOF || std::fflush(flo) != 0) std::clearerr(flo);
  std::fseek(flo, resume, SEEK_SET);
}

} // namespace

// read_flo_line - the next line of an open flow file that names a file
int read_flo_line(char* path_out, char* action_out, FILE* flo) {
  // one character more than a path may hold, to notice longer lines
  char line[MAXPATHLEN_K + 1];
  for (;;) {
    bool too_long = false;
    long start = std::ftell(flo);
    if (!read_line(line, sizeof line, flo, &too_long)) return 0;
    size_t len = std::strlen(line);
    while (len > 0 && std::isspace(static_cast<unsigned char>(line[len - 1]))) line[--len] = '\0';
    if (len == 0 || line[0] == '~') continue;
    const char* path = line;
    char action = 0;
    if (line[0] == '^') {
      action = 'd';
      ++path;
    } else if (line[0] == '#') {
      action = 't';
      ++path;
    }
    if (too_long || std::strlen(path) > MAX_PATH_CHARS) {
      Log(1, "flow file line too long (%.40s...), passed over", line);
      mark_passed_over(flo, start);
      continue;
    }
    strnzcpy(path_out, path, MAXPATHLEN_K);
    *action_out = action;
    return 1;
  }
}

// trans_flo_line - the path after the ftrans rules; nothing when there are none
std::optional<std::string> trans_flo_line(const char* path) {
  if (!rf_rules) return std::nullopt;
  std::string s = cut_string(path, MAX_PATH_CHARS);
  for (const rf_rule* r = rf_rules; r; r = r->next) {
    if (r->from.empty()) continue;
    s = cut_string(ed(s, r->from.c_str(), r->to.c_str()), MAX_PATH_CHARS);
  }
  return s;
}
