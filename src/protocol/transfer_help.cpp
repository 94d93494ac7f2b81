// transfer_help.cpp - flow-file marking, actions, skip masks and the hook to the events
//
// See transfer_help.hpp for the interface and the diagnostics. A flow file is shared with
// the programs that write the outbound: its lines are marked done by overwriting their
// first character, so its length never changes while we work in it.
#include "protocol/transfer_help.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "config/readcfg.hpp"
#include "events/srif.hpp"
#include "outbound/readflo.hpp"
#include "protocol/prothlp.hpp"
#include "util/raii.hpp"
#include "util/tools.hpp"

namespace {

constexpr size_t LINE_MAX_CHARS = MAXPATHLEN_K - 2; // 4094: the longest line we mark

// read_spool_line - the next line of f into buf (MAXPATHLEN_K + 1 bytes) without its
// trailing white space; 0 at the end of the file. *too_long when the line could never be
// a listed path (the rest of it has been read past).
int read_spool_line(char* buf, FILE* f, bool* too_long) {
  *too_long = false;
  if (!fgets(buf, MAXPATHLEN_K + 1, f)) return 0;
  size_t len = strlen(buf);
  if (len > 0 && buf[len - 1] != '\n' && len >= MAXPATHLEN_K) {
    int c;
    while ((c = fgetc(f)) != EOF && c != '\n') {
    }
    *too_long = true;
  }
  while (len > 0 && isspace(static_cast<unsigned char>(buf[len - 1]))) buf[--len] = '\0';
  if (len > LINE_MAX_CHARS) *too_long = true;
  return 1;
}

// line_lists - does a flow line (trimmed) list this path?
bool line_lists(const char* line, const char* path) {
  if (strcmp(line, path) == 0) return true;
  return (line[0] == '^' || line[0] == '#') && strcmp(line + 1, path) == 0;
}

} // namespace

// remove_from_spool - mark the record's lines done, delete a finished flow file, act
int remove_from_spool(session_state* state, const char* flo_path, const tfile* record,
                      char action) {
  bool have_flo = flo_path && flo_path[0];
  if (record)
    Log(5, "removing from spool: %s", record->path);
  else if (have_flo)
    Log(5, "removing flo: %s", flo_path);
  else
    Log(1, "internal error in remove_from_spool!");

  std::optional<std::string> mapped;
  if (have_flo) {
    bool shared = state->flo_file.fp && strcmp(state->flo_file.path, flo_path) == 0;
    UniqueFile own;
    FILE* f = nullptr;
    long resume_at = 0;
    if (shared) {
      f = state->flo_file.fp.get();
      resume_at = ftell(f);
      fseek(f, 0, SEEK_SET);
    } else {
      own.reset(fopen(flo_path, "r+b"));
      if (!own) {
        Log(5, "remove_from_spool: %s: %s", flo_path, strerror(errno));
        return 0;
      }
      f = own.get();
    }

    bool work_left = false;
    bool translated = false;
    std::string line_buf(MAXPATHLEN_K + 1, '\0');
    char* line = line_buf.data();
    for (;;) {
      long start = ftell(f);
      bool too_long = false;
      if (!read_spool_line(line, f, &too_long)) break;
      if (line[0] == '\0') continue;
      if (too_long || !record || !line_lists(line, record->path)) {
        if (line[0] != '~') work_left = true;
        continue;
      }
      long next = ftell(f);
      bool marked = false;
      if (fseek(f, start, SEEK_SET) != 0)
        Log(1, "remove_from_spool: fseek(%s): %s", flo_path, strerror(errno));
      else if (fputc('~', f) == EOF)
        Log(1, "remove_from_spool: fputc(%s): %s", flo_path, strerror(errno));
      else
        marked = fflush(f) == 0;
      if (!marked) work_left = true; // the line still stands: keep the flow file
      fseek(f, next, SEEK_SET);
      if (!translated) {
        translated = true;
        mapped = trans_flo_line(record->path);
        if (mapped) Log(5, "%s mapped to %s", record->path, mapped->c_str());
      }
    }

    if (shared) {
      fseek(f, resume_at, SEEK_SET);
      fflush(f);
    } else {
      if (own.close() != 0) work_left = true;
      if (!work_left) delete_file(flo_path);
    }
  }

  if (record) perform_action(state, mapped ? mapped->c_str() : record->path, action);
  return 1;
}

// perform_action - delete, truncate, or leave for the end of a successful session
int perform_action(session_state* state, const char* path, char action) {
  switch (action) {
  case 'd':
    delete_file(path);
    break;
  case 't':
    trunc_file(path);
    break;
  case 's':
    add_to_killlist(state->kill_list, path, 's');
    break;
  default:
    break;
  }
  return 1;
}

// remove_from_sent_files_queue - free one slot; release the array once all are free
void remove_from_sent_files_queue(session_state* state, size_t index) {
  if (index >= state->unacked.size()) return;
  state->unacked[index] = tfile{};
  if (unacked_empty(state)) std::vector<tfile>().swap(state->unacked);
}

// opened_path - the listed path after the ftrans rules, for a file from a flow file
std::string opened_path(const tfile* file) {
  if (file->flo[0]) {
    if (auto mapped = trans_flo_line(file->path)) return *mapped;
  }
  return file->path;
}

// skip_test - first matching skip mask, in configuration order
int skip_test(const char* name, char* mask_out) {
  for (const skipmask_entry* m = skipmask; m; m = m->next) {
    if (pmatch(m->pattern.c_str(), name)) {
      strnzcpy(mask_out, m->pattern.c_str(), MAXPATHLEN_K);
      return 1;
    }
  }
  return 0;
}

// rcvd_events_now - a file has just landed in the inbound
void rcvd_events_now(session_state* state, const char* path) {
  if (!evt_test(path)) return;
  evt_run(state->queue, path, state->remote_akas.data(), state->n_locked_akas,
          state->login_state == 2, state->remote_listed, state->peer_host, state->sock);
}

// rcvd_events_deferred - the end of the batch in which the file arrived
void rcvd_events_deferred(session_state* state, q_queue& queue, const char* path) {
  evt_run(queue, path, state->remote_akas.data(), state->n_locked_akas,
          state->login_state == 2, state->remote_listed, state->peer_host, EVT_NO_SESSION);
}
