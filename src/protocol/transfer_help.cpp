// transfer_help.cpp - flow-file marking, actions, skip masks and the hook to the events
//
// See transfer_help.hpp for the interface and the diagnostics. A flow file is shared with
// the programs that write the outbound: its lines are marked done by overwriting their
// first character, so its length never changes while we work in it.
#include "protocol/transfer_help.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
// a listed path (the rest of it has been read past); *complete when it ended with a
// newline (a line without one may still be being written).
int read_spool_line(char* buf, FILE* f, bool* too_long, bool* complete) {
  *too_long = false;
  *complete = false;
  long before = ftell(f);
  if (!fgets(buf, MAXPATHLEN_K + 1, f)) return 0;
  // Measured by the bytes read: a NUL inside the line must not hide its length.
  long after = ftell(f);
  size_t got = before >= 0 && after >= before ? static_cast<size_t>(after - before) : strlen(buf);
  if (got > MAXPATHLEN_K) got = MAXPATHLEN_K;
  size_t len = strlen(buf);
  if (len < got) *too_long = true; // a NUL byte: never a listed path
  if (got > 0 && buf[got - 1] == '\n') {
    *complete = true;
  } else if (got >= MAXPATHLEN_K) {
    int c;
    while ((c = fgetc(f)) != EOF && c != '\n') {
    }
    *too_long = true;
    *complete = c == '\n';
  }
  while (len > 0 && isspace(static_cast<unsigned char>(buf[len - 1]))) buf[--len] = '\0';
  if (len > LINE_MAX_CHARS) *too_long = true;
  return 1;
}

// line_lists - does a flow line (trimmed) list this path?
bool line_lists(const std::string& line, const char* path) {
  if (line == path) return true;
  return (line[0] == '^' || line[0] == '#') && strcmp(line.c_str() + 1, path) == 0;
}

// has_work - a line that is neither empty nor marked done, nor too long to list a file
// (the reader passes those over)
bool has_work(const flo_line& l) { return !l.too_long && !l.text.empty() && l.text[0] != '~'; }

// add_keys - the paths a line may list, for finding it again
void add_keys(flo_index& idx, size_t n) {
  const flo_line& l = idx.lines[n];
  if (l.too_long || l.text.empty()) return;
  idx.listed.emplace(l.text, n);
  if (l.text[0] == '^' || l.text[0] == '#') idx.listed.emplace(l.text.substr(1), n);
}

// same_time - one time stamp
bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// not_after - a is b or earlier (b set)
bool not_after(const timespec& a, const timespec& b) {
  if (b.tv_sec == 0 && b.tv_nsec == 0) return false;
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}

// index_of - the index of the flow file open as f, read up to its end: complete lines
// go into the index once, a last line still without its newline into tail. The index
// starts anew unless the file is the one we left, unchanged since (see note_state).
// before_moving is called before the stream is moved (only when there is more to read).
// The stream the session holds open is looked at once for the confirmations of one input
// read (read_no, 0 for every time): they come in a burst, and a change made meanwhile is
// seen with the next read.
// With anew, or when the file changed, every line is read again; *whole tells whether
// all the index holds was read in this call.
template <typename F>
flo_index& index_of(session_state* state, const char* path, FILE* f, std::vector<flo_line>& tail,
                    unsigned long read_no, F before_moving, bool anew, bool* whole) {
  flo_index* idx = nullptr;
  for (flo_index& i : state->flo_indexes)
    if (i.path == path) idx = &i;
  if (!idx) {
    idx = &state->flo_indexes.emplace_back();
    idx->path = path;
  }
  *whole = false;
  if (!anew && read_no != 0 && idx->looked_in == read_no && idx->size == idx->end) return *idx;
  struct stat st {};
  bool stated = fstat(fileno(f), &st) == 0;
  bool same = !anew && stated && st.st_dev == idx->dev && st.st_ino == idx->ino &&
              st.st_size == idx->size &&
              (same_time(st.st_mtim, idx->mtime) || not_after(st.st_mtim, idx->marked_at));
  idx->marked_at = timespec{};
  if (!same) {
    *whole = true;
    *idx = flo_index{};
    idx->path = path;
    idx->dev = st.st_dev;
    idx->ino = st.st_ino;
  }
  idx->looked_in = read_no;
  // what note_state finds unless it looks again
  idx->size = stated ? st.st_size : -1;
  idx->mtime = st.st_mtim;
  if (same && st.st_size == idx->end) return *idx; // read to its end: nothing more to read
  before_moving();
  // The stream's buffer may hold bytes as they were before our marks or another's
  // writes: the lines are read from the file.
  fflush(f);
  if (fseek(f, idx->end, SEEK_SET) != 0) return *idx;
  std::string line_buf(MAXPATHLEN_K + 1, '\0');
  char* line = line_buf.data();
  for (;;) {
    long start = ftell(f);
    bool too_long = false;
    bool complete = false;
    if (!read_spool_line(line, f, &too_long, &complete)) break;
    flo_line l{start, line, too_long};
    if (!complete) {
      tail.push_back(std::move(l));
      break;
    }
    idx->lines.push_back(std::move(l));
    add_keys(*idx, idx->lines.size() - 1);
    if (has_work(idx->lines.back())) ++idx->open;
    idx->end = ftell(f);
  }
  return *idx;
}

// note_state - the file as we leave it, so the next call can tell another change. The
// stream the session holds open, or a step's run holds (shared), is the file index_of
// just looked at, and our marks keep its size: they only give it a time up to now, which
// the next call takes as ours (a later write by anyone else is still a change). A flow
// file opened by name may be another file by the next call, and is looked at again.
void note_state(flo_index& idx, FILE* f, bool shared, bool marked) {
  if (shared) {
    if (marked) clock_gettime(CLOCK_REALTIME, &idx.marked_at);
    return;
  }
  struct stat st {};
  if (fstat(fileno(f), &st) != 0) {
    idx.size = -1; // read it anew next time
    return;
  }
  idx.size = st.st_size;
  idx.mtime = st.st_mtim;
}

// mark_done - "~" over the first character of the line, written to the file at its place
// (the stream is only read from and stays where it is); false when it still stands.
bool mark_done(FILE* f, const char* flo_path, flo_line& l) {
  bool marked = false;
  if (l.start < 0)
    Log(1, "remove_from_spool: fseek(%s): %s", flo_path, strerror(EINVAL));
  else if (pwrite(fileno(f), "~", 1, static_cast<off_t>(l.start)) != 1)
    Log(1, "remove_from_spool: fputc(%s): %s", flo_path, strerror(errno));
  else
    marked = true;
  if (marked) l.text[0] = '~';
  return marked;
}

// line_at - the line that starts at offset start of the file now, trimmed as the index
// trims it; nothing when it cannot be read or could never list a file. hint is about how
// long the line was: most lines are read back with one small read.
std::optional<std::string> line_at(int fd, long start, size_t hint) {
  if (start < 0) return std::nullopt;
  constexpr size_t cap = MAXPATHLEN_K; // no line this long lists a file
  std::string buf;
  size_t want = std::min(hint + 2, cap);
  for (;;) {
    buf.resize(want);
    ssize_t n = pread(fd, buf.data(), want, static_cast<off_t>(start));
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    size_t nl = buf.find('\n');
    if (nl != std::string::npos) {
      buf.resize(nl);
      break;
    }
    if (static_cast<size_t>(n) < want) break; // a last line without its newline
    if (want == cap) return std::nullopt;
    want = std::min(want * 8, cap);
  }
  if (buf.find('\0') != std::string::npos) return std::nullopt;
  while (!buf.empty() && isspace(static_cast<unsigned char>(buf.back()))) buf.pop_back();
  if (buf.size() > LINE_MAX_CHARS) return std::nullopt;
  return buf;
}

// still_lists - do the bytes at the line's place still list path? Another program may
// have rewritten the flow file in a way its size and time do not show; the index then
// says where a line was, not what is there. The line's text is brought up to date.
bool still_lists(FILE* f, flo_line& l, const char* path) {
  std::optional<std::string> now = line_at(fileno(f), l.start, l.text.size());
  if (!now || !line_lists(*now, path)) return false;
  l.text = std::move(*now);
  return true;
}

// spool_marks - what marking the lines of one file came to
struct spool_marks {
  size_t listed = 0;  // lines found to list the file where the index has them
  bool marked = false; // at least one "~" written
  bool stale = false;  // a line of the index lists something else by now
};

// mark_lines - mark every line of the index (and of the tail just read) that lists path,
// each read back at its place first; before_mark is called with each line found.
template <typename F>
spool_marks mark_lines(FILE* f, const char* flo_path, flo_index& idx, std::vector<flo_line>& tail,
                       const char* path, F before_mark) {
  spool_marks r;
  std::vector<size_t> hits;
  auto range = idx.listed.equal_range(path);
  for (auto it = range.first; it != range.second; ++it)
    if (line_lists(idx.lines[it->second].text, path)) hits.push_back(it->second);
  std::sort(hits.begin(), hits.end());
  hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
  auto mark = [&](flo_line& l) {
    if (!still_lists(f, l, path)) {
      r.stale = true;
      return false;
    }
    ++r.listed;
    before_mark(l);
    bool done = mark_done(f, flo_path, l);
    r.marked = r.marked || done;
    return done;
  };
  for (size_t n : hits) {
    bool had_work = has_work(idx.lines[n]);
    // a marked line lists nothing any more: no key of it is ever looked up
    if (mark(idx.lines[n]) && had_work) --idx.open;
  }
  for (flo_line& l : tail)
    if (!l.too_long && !l.text.empty() && line_lists(l.text, path)) mark(l);
  return r;
}

// The innermost spool_run alive (null: none).
spool_run* active_run = nullptr;

// run_stream - the stream of flow_path the run holds, or null.
FILE* run_stream(const char* flo_path) {
  if (!active_run) return nullptr;
  for (spool_run::held_stream& h : active_run->streams)
    if (h.path == flo_path) return h.f.get();
  return nullptr;
}

// drop_run_stream - the run lets go of flo_path's stream (closed).
void drop_run_stream(const char* flo_path) {
  if (!active_run) return;
  auto& v = active_run->streams;
  v.erase(std::remove_if(v.begin(), v.end(), [&](const auto& h) { return h.path == flo_path; }),
          v.end());
}

} // namespace

// spool_run::spool_run - the streams opened from now on are held.
spool_run::spool_run() : outer_(active_run) { active_run = this; }

// spool_run::~spool_run - they close; the outer run holds again.
spool_run::~spool_run() { active_run = outer_; }

// remove_from_spool - mark the record's lines done, delete a finished flow file, act
int remove_from_spool(session_state* state, const char* flo_path, const tfile* record,
                      char action) {
  bool have_flo = flo_path && flo_path[0];
  if (record)
    Log(5, "removing from spool: %s", record->path.c_str());
  else if (have_flo)
    Log(5, "removing flo: %s", flo_path);
  else
    Log(1, "internal error in remove_from_spool!");

  std::optional<std::string> mapped;
  bool act = record != nullptr;
  if (have_flo) {
    bool shared = state->flo_file.fp && state->flo_file.path == flo_path;
    UniqueFile own;
    FILE* f = nullptr;
    bool held = false; // a stream the step's run holds (see spool_run)
    // The shared stream reads on where it stands: it is only put back when it was moved,
    // or when a line ahead of it was marked (its buffer may hold that line as it was).
    long resume_at = -1;
    auto remember = [&] {
      if (shared && resume_at < 0) resume_at = ftell(f);
    };
    if (shared) {
      f = state->flo_file.fp.get();
    } else if (FILE* kept = run_stream(flo_path)) {
      f = kept;
      held = true;
    } else {
      own.reset(fopen(flo_path, "r+b"));
      if (!own) {
        Log(5, "remove_from_spool: %s: %s", flo_path, strerror(errno));
        return 0;
      }
      f = own.get();
      if (active_run) {
        active_run->streams.push_back({flo_path, std::move(own)});
        held = true;
      }
    }

    // Only the lines that list the file are looked at: each line of a flow file is read
    // once in a session, however many of its files are confirmed, and each line is read
    // back at its place before it is marked. A stream held open is looked at once for
    // the confirmations of one input read, as the session's own.
    const bool steady = shared || held;
    unsigned long read_no = steady ? state->reader.reads() : 0;
    std::vector<flo_line> tail;
    bool whole = false;
    flo_index* idx = &index_of(state, flo_path, f, tail, read_no, remember, false, &whole);
    auto read_anew = [&] {
      tail.clear();
      idx = &index_of(state, flo_path, f, tail, read_no, remember, true, &whole);
    };
    bool marked = false;
    if (record) {
      const char* path = record->path.c_str();
      bool first = true;
      auto before_mark = [&](const flo_line& l) {
        // The file was read from one of its lines, which the stream has passed; another
        // line of it may still be ahead, in the stream's buffer as it was.
        if (shared && l.start >= ftell(f)) remember();
        if (!first) return;
        first = false;
        mapped = trans_flo_line(path);
        if (mapped) Log(5, "%s mapped to %s", path, mapped->c_str());
      };
      spool_marks m = mark_lines(f, flo_path, *idx, tail, path, before_mark);
      if (m.stale || (m.listed == 0 && !whole)) {
        // Rewritten under us: where its lines stand now is read from the file.
        Log(5, "remove_from_spool: %s changed, read again", flo_path);
        read_anew();
        spool_marks again = mark_lines(f, flo_path, *idx, tail, path, before_mark);
        m.listed += again.listed;
        m.marked = m.marked || again.marked;
      }
      marked = m.marked;
      if (m.listed == 0) {
        // Whoever rewrote the flow file took the file out of it: its fate is theirs now.
        Log(1, "remove_from_spool: %s no longer lists %s, left as it is", flo_path, path);
        act = false;
      }
    }
    note_state(*idx, f, steady, marked);
    auto work_left = [&] {
      if (idx->open > 0) return true;
      for (const flo_line& l : tail)
        if (has_work(l)) return true;
      return false;
    };

    if (shared) {
      if (resume_at >= 0) {
        // The buffer goes first (it may hold a marked line as it was); the seek then
        // tells the stream where it stands, so telling a line's offset stays free.
        fflush(f);
        fseek(f, resume_at, SEEK_SET);
      }
    } else {
      // A flow file is deleted only on what was read of it now, never on what we
      // remember of it, and only as it stands at its name now.
      bool keep = work_left();
      if (!keep && held) {
        drop_run_stream(flo_path);
        own.reset(fopen(flo_path, "r+b"));
        f = own.get();
        whole = false;
      }
      if (!keep && !whole) {
        if (f) read_anew();
        keep = !f || work_left();
      }
      if (own && own.close() != 0) keep = true;
      if (!keep) {
        delete_file(flo_path);
        for (size_t i = 0; i < state->flo_indexes.size(); ++i)
          if (state->flo_indexes[i].path == flo_path)
            state->flo_indexes.erase(state->flo_indexes.begin() + static_cast<long>(i));
      }
    }
  }

  if (act) perform_action(state, mapped ? mapped->c_str() : record->path.c_str(), action);
  return 1;
}

// wire_number - strtol of the decimal text
long wire_number(const char* text) { return strtol(text, nullptr, 10); }

// first_aka - the remote's first address, for the log
std::string first_aka(const session_state* state) {
  if (state->remote_akas.empty()) return "?";
  char buf[FTNADDR_STR_SIZE];
  return ftnaddress_to_str(buf, &state->remote_akas[0]);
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

// take_sent_file - the record of one slot, the slot freed; the array goes once all are free
tfile take_sent_file(session_state* state, size_t index) {
  if (index >= state->unacked.size()) return tfile{};
  // The slot goes from the array (the others keep their order), so the array holds only
  // the files in flight and its walks stay short over a session of many files. Its flow
  // line is uncounted before the record leaves the slot.
  auto it = state->unacked_lines.find(unacked_key(state->unacked[index]));
  if (it != state->unacked_lines.end() && --it->second <= 0) state->unacked_lines.erase(it);
  tfile f = std::move(state->unacked[index]);
  state->unacked.erase(state->unacked.begin() + static_cast<long>(index));
  if (unacked_empty(state)) {
    std::deque<tfile>().swap(state->unacked);
    state->unacked_lines.clear();
  }
  return f;
}

// remove_from_sent_files_queue - free one slot
void remove_from_sent_files_queue(session_state* state, size_t index) {
  take_sent_file(state, index);
}

// opened_path - the listed path after the ftrans rules, for a file from a flow file
std::string opened_path(const tfile* file) {
  if (file->flo[0]) {
    if (auto mapped = trans_flo_line(file->path.c_str())) return *mapped;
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
          state->login_state == login_result::secure, state->remote_listed, state->peer_host,
          state->sock);
}

// rcvd_events_deferred - the end of the batch in which the file arrived
void rcvd_events_deferred(session_state* state, q_queue& queue, const char* path) {
  evt_run(queue, path, state->remote_akas.data(), state->n_locked_akas,
          state->login_state == login_result::secure, state->remote_listed, state->peer_host,
          EVT_NO_SESSION);
}
