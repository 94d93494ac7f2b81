// sending.cpp - the sending half of a session
//
// start_file_transfer    announce the next file: from a queue entry, or the next line of
//                        the flow file being worked through (M_FILE at offset 0, or -1 in
//                        NR mode, where no data goes out before the remote's M_GET)
// current_file_was_sent  the data of tx_file is out; it waits in unacked for M_GOT (in ND
//                        nothing more is sent until then)
// GOT                    the remote has a file: count it, write the ND link status, mark
//                        its flow line and perform its action
// GET                    resend a file from an offset (a sent one is reopened, a file
//                        offered waiting aside meanwhile); the word NZ after the offset
//                        turns compressed frames off for good
// SKIP                   the remote refuses a file for now; it stays in the outbound
//
// The flow-file marking and the actions are in transfer_help.cpp. A file counts as sent
// only once the remote confirmed it; everything unconfirmed at the end of the session
// stays where it is, its flow line unmarked.
//
// Diagnostics: "%s: cannot open: %s", "start_file_transfer: %s: %s", "GET: %s: %s",
// "unexpected M_GET for %s", "GET: error seeking %s to %li: %s", "%s: link status not
// written, left in the outbound" (1); "sending %s from %li", "remote already has %s",
// "sent: %s (%li, %.2f CPS, %s)", "%s skipped by remote", "remote asked for no
// compression (NZ): compression off for the rest of the session" (2); "sending %s as %s
// (%li)" (3); "Waiting for M_GOT" (4); "%s mapped to %s", "%s: listed again, already
// sent", "NZ asked, compression is not on", "%s: its M_GET still due, kept while %s
// goes again" (5); "Set ND_addr to %u:%u/%u.%u" (7); "cur remote addr is %u:%u/%u.%u"
// (8); "Dont waiting for M_GOT", "Don't waiting for M_GOT" (9).
//
// A file listed twice in one flow file goes once: while its first copy waits for M_GOT
// the second line is passed over, and that confirmation marks both lines.
//
// In NR mode the wait for the M_GET of the file offered ends only with an answer to that
// file (its M_GET, M_GOT or M_SKIP): a receiver that asks at once sends the confirmation
// of the file before and the request for this one in either order. When the remote asks
// for a sent file again meanwhile, the file offered is kept among unacked, marked as
// offered (pos OFFERED, its stream closed), while the other goes out: its answer is
// still due, so nothing new is offered and the batch does not end until it comes, and
// its M_GET, M_GOT or M_SKIP finds it there.
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "outbound/ftnq.hpp"
#include "outbound/readflo.hpp"
#include "protocol/progress.hpp"
#include "protocol/prothlp.hpp"
#include "protocol/protocol.hpp"
#include "protocol/transfer_help.hpp"
#include "util/raii.hpp"
#include "util/tools.hpp"

namespace {

constexpr size_t NETNAME_CHARS = NETNAME_SIZE - 2; // 254

// OFFERED - the pos of a file in unacked that was offered at -1 and never asked for.
constexpr long OFFERED = -1;

unsigned u(int v) { return static_cast<unsigned>(v); }

// matches - does a record hold this file of the remote's command?
bool matches(const tfile& f, const char* name, long size, long mtime) {
  return !f.netname.empty() && tfile_cmp(&f, name, size, mtime) == 0;
}

// open_regular - a stream on a file to send and its status; errno set on failure. A
// directory cannot be sent.
UniqueFile open_regular(const char* path, const char* mode, struct stat* st) {
  UniqueFile f(fopen(path, mode));
  if (!f) return f;
  if (fstat(fileno(f.get()), st) != 0) {
    int err = errno;
    f.reset();
    errno = err;
    return f;
  }
  if (S_ISDIR(st->st_mode)) {
    f.reset();
    errno = EISDIR;
  }
  return f;
}

// answer_due - a file offered and kept aside still waits for the remote's answer. Only
// a file offered at -1 is ever kept aside, and NR mode, once on, stays on: without it
// unacked (thousands of small files in flight) is not walked for every file sent.
bool answer_due(const session_state* state) {
  if (!nr_on(state)) return false;
  for (const tfile& f : state->unacked)
    if (!f.netname.empty() && f.pos == OFFERED) return true;
  return false;
}

// settle_wait - with nothing in tx_file, the wait for an M_GET lasts as long as the
// answer to a file kept aside is due: no other file is offered meanwhile.
void settle_wait(session_state* state) {
  if (state->tx_file.netname.empty()) state->await_get = answer_due(state);
}

// add_unacked - a record joins unacked, its flow line counted.
void add_unacked(session_state* state, tfile&& f) {
  std::string key = unacked_key(f);
  if (!key.empty()) ++state->unacked_lines[key];
  state->unacked.push_back(std::move(f));
}

// keep_offered - tx_file, offered and waiting for its M_GET, makes way for a sent file
// the remote asks for again (resent): it waits among unacked for its answer.
void keep_offered(session_state* state, const char* resent) {
  tfile& tx = state->tx_file;
  Log(5, "%s: its M_GET still due, kept while %s goes again", tx.netname.c_str(), resent);
  tx.fp.close();
  tx.pos = OFFERED;
  add_unacked(state, std::move(tx));
  state->tx_file = tfile{};
}

// waiting_for_got - a file of this flow file that was sent and waits for its M_GOT.
bool waiting_for_got(const session_state* state, const tfile& line) {
  return state->unacked_lines.count(unacked_key(line)) > 0;
}

// next_flo_line - the next listed file that can be opened, into tx_file; 0 when the
// flow file is done (it is closed, and deleted when all its lines are marked).
int next_flo_line(session_state* state, UniqueFile& fp, struct stat* st) {
  tfile& tx = state->tx_file;
  for (;;) {
    char action = 0;
    tx.flo = state->flo_file.path;
    char listed[MAXPATHLEN_K];
    if (!read_flo_line(listed, &action, state->flo_file.fp.get())) {
      std::string flo = state->flo_file.path;
      state->flo_file = tfile{};
      state->tx_file = tfile{};
      remove_from_spool(state, flo.c_str(), nullptr, 0);
      return 0;
    }
    tx.path = listed;
    if (waiting_for_got(state, tx)) {
      // Its first copy is out; the confirmation of that one marks this line too.
      Log(5, "%s: listed again, already sent", tx.path.c_str());
      continue;
    }
    std::string path = tx.path;
    if (auto mapped = trans_flo_line(tx.path.c_str())) {
      Log(5, "%s mapped to %s", tx.path.c_str(), mapped->c_str());
      path = *mapped;
    }
    fp = open_regular(path.c_str(), "rb", st);
    if (fp) {
      tx.action = action;
      tx.type = 0;
      return 1;
    }
    // A listed file that is not there is not offered again: its line is marked done.
    Log(1, "start_file_transfer: %s: %s", path.c_str(), strerror(errno));
    remove_from_spool(state, state->flo_file.path.c_str(), &tx, 0);
  }
}

// confirmation - the steps every confirmed file takes before it leaves the spool. In an
// ND session the link status is written first; 0 when that failed (the file must then
// stay in the outbound, and the session ends). offered: the file is tx_file, whose M_GET
// may be awaited; the confirmation of an earlier file leaves that wait alone, or the data
// of the file offered meanwhile would go out before the remote asked for it.
int confirmation(session_state* state, const std::string& got_text, bool offered) {
  state->nd_status_addr = state->tx_addr;
  bool was_awaited = offered && state->await_get;
  if (was_awaited) state->await_get = false;
  if (!nd_session(state)) return 1;
  const ftnaddress& a = state->nd_status_addr;
  Log(7, "Set ND_addr to %u:%u/%u.%u", u(a.zone), u(a.net), u(a.node), u(a.point));
  int rc = ND_set_status(was_awaited ? "" : got_text.c_str(), &state->nd_status_addr, state);
  state->await_got = false;
  Log(9, "Don't waiting for M_GOT");
  return rc;
}

// already_had - the remote has a file offered but never sent (tx_file, or one kept
// aside): confirmed and removed from the spool, not counted as sent.
int already_had(session_state* state, tfile& f, const std::string& got_text) {
  Log(2, "remote already has %s", f.netname.c_str());
  f.fp.close();
  int rc = confirmation(state, got_text, true);
  if (rc)
    remove_from_spool(state, f.flo.c_str(), &f, f.action);
  else
    Log(1, "%s: link status not written, left in the outbound", f.path.c_str());
  return rc;
}

// extra_word - the word after the last one parse_args took (last) from args (len bytes).
std::string extra_word(const char* args, int len, const char* last) {
  const char* end = args + (len > 0 ? len : 0);
  const char* p = last + strlen(last);
  if (p < end) ++p; // the blank parse_args cut the text at
  while (p < end && isspace(static_cast<unsigned char>(*p))) ++p;
  const char* w = p;
  while (p < end && *p && !isspace(static_cast<unsigned char>(*p))) ++p;
  return std::string(w, p);
}

// no_compression - the remote wants no more compressed frames (the word NZ of an M_GET,
// typically after it failed to inflate one): plain frames for the rest of the session,
// the file resent from the offset it asks.
void no_compression(session_state* state) {
  if (!(state->compress_bits & COMPRESS_ON)) {
    Log(5, "NZ asked, compression is not on");
    return;
  }
  state->writer.note_compression_mode(); // the framing stays
  state->compress_bits &= ~COMPRESS_ON;
  Log(2, "remote asked for no compression (NZ): compression off for the rest of the session");
}

} // namespace

// start_file_transfer - announce the next file of entry, or of the open flow file
int start_file_transfer(session_state* state, q_item* entry) {
  state->tx_file = tfile{};
  tfile& tx = state->tx_file;
  UniqueFile fp;
  struct stat st {};

  if (!state->flo_file.fp) {
    if (!entry) return 0;
    state->poll_flavour = better_flavour(state->poll_flavour, entry->flavour);
    if (entry->kind != 's') {
      const char* mode = entry->kind == 'l' ? "r+b" : "rb";
      fp = open_regular(entry->path, mode, &st);
      if (!fp) {
        Log(1, "%s: cannot open: %s", entry->path, strerror(errno));
        return 0;
      }
      if (entry->kind == 'l') {
        // A seek tells the stream where it stands, so telling a line's offset (done for
        // every line) costs no system call.
        fseek(fp.get(), 0, SEEK_SET);
        state->flo_file.path = cut_string(entry->path, MAXPATHLEN_K - 1);
        state->flo_file.fp = std::move(fp);
      }
    }
    state->tx_addr = entry->addr;
    if (!nd_session(state)) state->nd_status_addr = entry->addr;
    const ftnaddress& a = entry->addr;
    Log(8, "cur remote addr is %u:%u/%u.%u", u(a.zone), u(a.net), u(a.node), u(a.point));
  }

  if (state->flo_file.fp) {
    if (!next_flo_line(state, fp, &st)) return 0;
    tx.size = static_cast<long>(st.st_size);
    tx.mtime = st.st_mtime;
  } else {
    tx.path = cut_string(entry->path, MAXPATHLEN_K - 1);
    tx.flo.clear();
    tx.action = entry->action;
    tx.type = entry->kind;
    if (entry->kind == 's') {
      tx.size = entry->size;
      tx.mtime = static_cast<time_t>(entry->time);
    } else {
      tx.size = static_cast<long>(st.st_size);
      tx.mtime = st.st_mtime;
    }
  }
  tx.fp = std::move(fp);
  tx.pos = 0;
  state->writer.deflated_file = nullptr; // a file of its own to the deflater
  state->await_got = false;
  Log(9, "Dont waiting for M_GOT");
  tx.start = time(nullptr);
  tx.begun = mono_now();

  if (tx.type == 's') {
    // The stored name is the one the remote confirmed: already in wire form.
    tx.netname = cut_string(tx.path, NETNAME_CHARS);
  } else {
    char wire[NETNAME_SIZE];
    tx.netname = netname(wire, tx.path.c_str(), tx.type);
  }
  Log(3, "sending %s as %s (%li)", tx.path.c_str(), tx.netname.c_str(), tx.size);

  if (nr_on(state)) {
    msg_sendf(state, M_FILE, "%s %li %li -1", tx.netname.c_str(), tx.size,
              static_cast<long>(tx.mtime));
    state->await_get = true;
  } else {
    msg_sendf(state, M_FILE, "%s %li %li 0", tx.netname.c_str(), tx.size,
              static_cast<long>(tx.mtime));
  }
  return 1;
}

// current_file_was_sent - all data of tx_file is out: it waits for its M_GOT
void current_file_was_sent(session_state* state) {
  state->tx_file.fp.close();
  add_unacked(state, std::move(state->tx_file));
  state->tx_file = tfile{};
  settle_wait(state);
  if (nd_session(state)) {
    state->await_got = true;
    Log(4, "Waiting for M_GOT");
  }
}

// GOT - the remote has the file
int GOT(session_state* state, char* args, int) {
  std::string got_text;
  if (nd_session(state))
    got_text = args;
  else
    ND_set_status("", &state->nd_status_addr, state);

  char* a[3];
  if (!parse_msg_args(3, a, args, "M_GOT", state)) return 0;
  long size = wire_number(a[1]);
  long mtime = wire_number(a[2]);

  tfile& tx = state->tx_file;
  if (matches(tx, a[0], size, mtime)) {
    int rc = already_had(state, tx, got_text);
    state->tx_file = tfile{};
    settle_wait(state);
    return rc;
  }

  for (size_t i = 0; i < state->unacked.size(); ++i) {
    tfile& f = state->unacked[i];
    if (!matches(f, a[0], size, mtime)) continue;
    if (f.pos == OFFERED) {
      int rc = already_had(state, f, got_text);
      remove_from_sent_files_queue(state, i);
      settle_wait(state);
      return rc;
    }
    state->tx_bytes += static_cast<unsigned long>(f.size);
    state->tx_files += 1;
    int rc = confirmation(state, got_text, false);
    double cps = transfer_cps(f.size, f.begun, mono_now());
    if (percents) progress_done(progress_way::send);
    Log(2, "sent: %s (%li, %.2f CPS, %s)", f.path.c_str(), f.size, cps, first_aka(state).c_str());
    if (rc)
      remove_from_spool(state, f.flo.c_str(), &f, f.action);
    else
      Log(1, "%s: link status not written, left in the outbound", f.path.c_str());
    remove_from_sent_files_queue(state, i);
    return rc;
  }
  return 1; // a name we never sent
}

// GET - the remote wants a file (again) from an offset
int GET(session_state* state, char* args, int len) {
  char* a[4];
  if (!parse_msg_args(4, a, args, "M_GET", state)) return 0;
  if (extra_word(args, len, a[3]) == "NZ") no_compression(state);
  const char* name = a[0];
  long size = wire_number(a[1]);
  long mtime = wire_number(a[2]);
  long offset = wire_number(a[3]);
  int rc = 0;
  tfile& tx = state->tx_file;

  for (size_t i = 0; i < state->unacked.size(); ++i) {
    if (!matches(state->unacked[i], name, size, mtime)) continue;
    tfile asked = take_sent_file(state, i);
    // A file offered and not yet asked for waits aside for its own answer; a file being
    // sent now is dropped for this session and stays in the outbound.
    if (state->await_get && !tx.netname.empty()) keep_offered(state, asked.netname.c_str());
    bool offered = asked.pos == OFFERED;
    state->tx_file = std::move(asked);
    // This is the answer to a file kept aside: it is served as the file offered.
    if (offered) {
      state->await_get = true;
      tx.pos = 0;
    }
    if (offered && tx.type == 's') break; // a status entry has no stream
    std::string path = opened_path(&tx);
    tx.fp.reset(fopen(path.c_str(), "rb"));
    tx.pos = 0;
    state->writer.deflated_file = nullptr; // a stream the deflater has not seen
    if (!tx.fp) {
      Log(1, "GET: %s: %s", path.c_str(), strerror(errno));
      state->tx_file = tfile{};
    }
    break;
  }

  if ((!tx.fp && !state->await_get) || !matches(tx, name, size, mtime)) {
    Log(1, "unexpected M_GET for %s", name);
  } else if (tx.fp) {
    int err = EINVAL;
    bool ok = static_cast<unsigned long>(offset) <= static_cast<unsigned long>(tx.size);
    if (ok && fseek(tx.fp.get(), offset, SEEK_SET) != 0) {
      err = errno;
      ok = false;
    }
    if (ok) tx.pos = offset;
    if (!ok) {
      Log(1, "GET: error seeking %s to %li: %s", name, offset, strerror(err));
      tx.fp.close();
      touch(opened_path(&tx).c_str(), time(nullptr));
    } else {
      Log(2, "sending %s from %li", name, offset);
      msg_sendf(state, M_FILE, "%s %li %li %li", tx.netname.c_str(), tx.size,
                static_cast<long>(tx.mtime), offset);
      rc = 1;
    }
  } else {
    // A status entry: the remote holds the file; it may only need the empty frame that
    // completes it.
    msg_sendf(state, M_FILE, "%s %li %li %li", tx.netname.c_str(), tx.size,
              static_cast<long>(tx.mtime), offset);
    rc = 1;
    if (offset == tx.size && nd_session(state)) {
      state->send_empty_block = true;
      state->await_got = true;
      Log(4, "Waiting for M_GOT");
      state->await_get = false;
      return 1;
    }
    ND_set_status("", &state->tx_addr, state);
    state->tx_file = tfile{};
  }

  ND_set_status("", &state->nd_status_addr, state);
  state->nd_status_addr.zone = -1;
  if (nd_session(state)) {
    state->await_got = false;
    Log(9, "Don't waiting for M_GOT");
  }
  state->await_get = false;
  settle_wait(state);
  return rc;
}

// SKIP - the remote does not take the file now; it is offered again another time
int SKIP(session_state* state, char* args, int) {
  char* a[3];
  if (!parse_msg_args(3, a, args, "M_SKIP", state)) return 0;
  long size = wire_number(a[1]);
  long mtime = wire_number(a[2]);

  for (size_t i = 0; i < state->unacked.size();) {
    if (!matches(state->unacked[i], a[0], size, mtime)) {
      ++i;
      continue;
    }
    state->remote_skipped = 1;
    Log(2, "%s skipped by remote", state->unacked[i].netname.c_str());
    remove_from_sent_files_queue(state, i);
  }
  // A status entry has no stream, but is refused all the same.
  if (matches(state->tx_file, a[0], size, mtime)) {
    state->remote_skipped = 1;
    Log(2, "%s skipped by remote", state->tx_file.netname.c_str());
    state->tx_file = tfile{};
  }

  ND_set_status("", &state->nd_status_addr, state);
  state->nd_status_addr.zone = -1;
  if (nd_session(state) || nr_on(state)) {
    // Only the refusal of the file offered (or kept aside) ends the wait for its M_GET.
    settle_wait(state);
    state->await_got = false;
    Log(9, "Don't waiting for M_GOT");
  }
  return 1;
}
