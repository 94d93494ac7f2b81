// receiving.cpp - the receiving half of a session
//
// start_file_recv   answer an M_FILE: skip it for good (skip mask, already here: M_GOT),
//                   skip it for now (no temporary pair: M_SKIP, and so every later file),
//                   ask for the bytes we lack (M_GET), or go on receiving
// rcvd_data_block   append a data frame to the file being received; complete it
// confirm_received  the complete files to disk, into the inbound, M_GOT for each (each a
//                   received_file, whose transitions keep that order; settle_inbound)
// write_rx_header   the header of a file that has to wait for more input
// flush_received, finish_flushed
//                   the same with the flush left to the session's flushing process
// EOB               the remote's end of batch: an unfinished file stays for resuming, the
//                   file held in an ND session is moved into the inbound
// process_rcvdlist  the deferred events of the files received in the batch
//
// Data goes into the temporary pair of the inbound (inbound.cpp), which alone chooses the
// final name: a wire name never becomes a path here. A complete file is flushed to disk and
// its stream closed, both checked, before it moves into the inbound and the remote is told
// it arrived (M_GOT); if that or the move fails, no M_GOT goes out, the pair stays and the
// session ends. Complete files wait for that flush together (confirm_received): one flush
// of the file system for all that arrived while the input had more to give, instead of one
// for every small file. That flush runs in a flushing process of the session
// (flush_received) while the session reads on; the group is confirmed when it is done
// (finish_flushed), and the next group is flushed only then. Where that process cannot
// run, or the file system keeps everything in memory, the session flushes by itself
// (confirm_received). In an ND session a complete file is confirmed at once, in its pair:
// the pair is flushed to disk first (data, header and names: the sender drops its copy on
// that M_GOT), and the file moves into the inbound only when the remote's next M_FILE or
// M_EOB shows that it has noted the confirmation (finish_held).
//
// Diagnostics: "receiving of %s interrupted", "%s: packet from %s in a session with %s: put
// in the non-secure inbound", "Cannot fsync(%s): %s!", "write error: %s", "rcvd %li extra
// bytes!", "Cannot fclose(%s): %s!" (1);
// "already have %s (%s, %li byte(s))", "skipping %s (destructive|non-destructive, %li
// byte(s), skipmask %s, %s)" (the rule's file and line), "skipping %s (non-destructive)",
// "have %li byte(s) of %s", "rcvd: %s (%li, %.2f CPS, %s)" (2); "receiving %s (%li
// byte(s), off %li)", "remote is in NR mode" (3); "File %s complete received, waiting for renaming" (5); "got
// offset request for %s", "processing rcvd list", "flushing process %ld started" (6);
// "ignoring data block (%li byte(s))" (7).
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "inbound/inbound.hpp"
#include "inbound/senders.hpp"
#include "protocol/progress.hpp"
#include "protocol/prothlp.hpp"
#include "protocol/protocol.hpp"
#include "protocol/rx_policy.hpp"
#include "protocol/transfer_help.hpp"
#include "util/tools.hpp"

namespace {

constexpr size_t NETNAME_CHARS = NETNAME_SIZE - 2; // 254

// system_clock - the wall clock.
time_t system_clock() { return time(nullptr); }

time_t (*rx_clock)() = system_clock; // when a file began, and how long it waited since

flushing_process flusher_mode = flushing_process::on_disk;

// flusher_wanted - whether a flushing process serves the file system of fd: a file system
// in memory has no disk to wait for, and such a process would only cost there.
bool flusher_wanted(int fd) {
  if (flusher_mode != flushing_process::on_disk) return flusher_mode == flushing_process::always;
  struct statfs fs;
  return fstatfs(fd, &fs) != 0 || (fs.f_type != TMPFS_MAGIC && fs.f_type != RAMFS_MAGIC);
}

// file_key - how an M_GET of ours is remembered until the remote answers it.
std::string file_key(const tfile& f) {
  return f.netname + ' ' + std::to_string(f.size) + ' ' +
         std::to_string(static_cast<long>(f.mtime));
}

// answered_get - the announcement answers one of our M_GETs at offset 0 (taken off the
// list then).
bool answered_get(session_state* state, const tfile& f) {
  auto& asked = state->gets_asked;
  auto it = std::find(asked.begin(), asked.end(), file_key(f));
  if (it == asked.end()) return false;
  asked.erase(it);
  return true;
}

// reply - M_GOT, M_SKIP (name, size, time of the file) to the remote.
void reply(session_state* state, int code, const tfile& f) {
  msg_sendf(state, code, "%s %li %li", f.netname.c_str(), f.size, static_cast<long>(f.mtime));
}

// The stream of a received file writes to the descriptor the record holds (the cookie is
// its number): closing the stream leaves the descriptor open, to flush the file by and to
// set its times through, and making one costs no system call.

// fd_write - a stream's bytes to its descriptor, all of them or an error.
ssize_t fd_write(void* cookie, const char* buf, size_t size) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(cookie));
  return write_all(fd, buf, size) ? static_cast<ssize_t>(size) : -1;
}

// fd_keep - closing the stream leaves its descriptor to the record.
int fd_keep(void*) { return 0; }

// rx_stream - a write stream on fd, or null.
FILE* rx_stream(int fd) {
  cookie_io_functions_t io{};
  io.write = fd_write;
  io.close = fd_keep;
  return fopencookie(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), "w", io);
}

// close_complete - a complete file's stream flushed and closed (both checked); its
// descriptor stays, to flush its data to disk by. 0 when that cannot be vouched for.
int close_complete(tfile& f) {
  int err = 0;
  if (fflush(f.fp.get()) != 0) err = errno;
  // A large file's data starts on its way to the disk now; the flush later mostly waits.
  if (err == 0 && f.size >= EARLY_WRITEBACK_MIN)
    sync_file_range(f.fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  if (f.fp.close() != 0 && err == 0) err = errno;
  if (err == 0) return 1;
  Log(1, "Cannot fclose(%s): %s!", f.netname.c_str(), strerror(err));
  return 0;
}

// hold_received - a complete file waits for confirm_received with the group.
void hold_received(session_state* state, tfile& f) {
  if (state->unconfirmed.empty()) {
    state->unconfirmed.reserve(CONFIRM_FILES_MAX);
    // The records of the group, up to its confirmation, go to the log file together
    // (a group never waits for input: it is confirmed when the input runs dry).
    state->group_log.hold();
  }
  state->unconfirmed_bytes += static_cast<unsigned long>(f.size);
  state->unconfirmed.emplace_back(std::move(f));
}

// hold_in_pair - an ND session's complete file: its pair on the disk, confirmed there, and
// held until the remote's next step (finish_held).
int hold_in_pair(session_state* state, tfile& f) {
  received_file held(std::move(f), received_file::confirmed_in::pair);
  if (!held.flush(state)) return 0;
  Log(5, "File %s complete received, waiting for renaming", held.file().netname.c_str());
  if (!held.hold(state)) return 0;
  state->nd_rx_file.emplace(std::move(held));
  return 1;
}

// confirmation_due - enough files, bytes or time to flush them now, input or not.
bool confirmation_due(const session_state* state) {
  const auto& list = state->unconfirmed;
  return !list.empty() &&
         (list.size() >= CONFIRM_FILES_MAX || state->unconfirmed_bytes >= CONFIRM_BYTES_MAX ||
          rx_clock() - list.front().file().start >= CONFIRM_DELAY_MAX);
}

// unconfirmed_name - a file of this name waits for its confirmation.
bool unconfirmed_name(const session_state* state, const std::string& name) {
  for (const auto* list : {&state->unconfirmed, &state->flushing})
    for (const received_file& u : *list)
      if (name == u.file().netname) return true;
  return false;
}

// foreign_packet - with check-pkt-origin, a packet of a secure session whose header names
// an origin that is not one of the remote's addresses (or that is too short for a header):
// it goes to the non-secure inbound, which tossers do not trust.
bool foreign_packet(session_state* state, const tfile& f) {
  if (!check_pkt_origin || state->login_state != login_result::secure ||
      !ispkt(f.netname.c_str()))
    return false;
  // the record's descriptor only writes: the header is read through a descriptor of its own
  unsigned char header[PKT_HEADER_SIZE];
  ssize_t got = -1;
  const std::string self = "/proc/self/fd/" + std::to_string(f.fd.get());
  if (UniqueFd rd(open(self.c_str(), O_RDONLY | O_CLOEXEC)); rd)
    got = pread(rd.get(), header, sizeof header, 0);
  std::optional<ftnaddress> origin = pkt_origin(header, got > 0 ? static_cast<size_t>(got) : 0);
  if (origin && pkt_from_remote(*origin, state->remote_akas.data(),
                                static_cast<int>(state->remote_akas.size())))
    return false;
  char text[FTNADDR_STR_SIZE] = "no packet header";
  if (origin) ftnaddress_to_str(text, &*origin);
  Log(1, "%s: packet from %s in a session with %s: put in the non-secure inbound",
      f.netname.c_str(), text, first_aka(state).c_str());
  return true;
}

// finish_file - a complete file, its stream closed, into the inbound (its descriptor
// closed after, checked): events, received list, count.
int finish_file(session_state* state, tfile& f) {
  char final_path[MAXPATHLEN_K];
  const char* dest = state->inbound_dir;
  if (foreign_packet(state, f) && strcmp(dest, inbound_nonsecure) != 0) {
    dest = inbound_nonsecure;
    state->nonsecure_moved = true;
  }
  if (!inb_done(f.netname.c_str(), f.size, f.mtime, state->remote_akas.data(),
                static_cast<int>(state->remote_akas.size()), state->inbound_dir, final_path,
                f.fd.get(), dest))
    return 0;
  inb_note_sender(inb_tmp_dir(state->inbound_dir), final_path, f.fd.get(),
                  state->remote_akas.empty() ? nullptr : &state->remote_akas[0],
                  state->login_state == login_result::secure);
  if (::close(f.fd.release()) != 0) {
    Log(1, "Cannot fclose(%s): %s!", f.netname.c_str(), strerror(errno));
    return 0;
  }
  rcvd_events_now(state, final_path);
  add_to_rcvdlist(state->rcvd_list, final_path);
  state->rx_bytes += static_cast<unsigned long>(f.size);
  state->rx_files += 1;
  double cps = transfer_cps(f.size, f.begun, mono_now());
  if (percents) progress_done(progress_way::recv);
  Log(2, "rcvd: %s (%li, %.2f CPS, %s)", f.netname.c_str(), f.size, cps, first_aka(state).c_str());
  return 1;
}

// flush_inbound - the renames into the inbound are on the disk; 0 when that cannot be
// vouched for. A file system that cannot flush at all (EINVAL, EROFS) has nothing to wait for.
int flush_inbound(session_state* state) {
  auto flushed = [](int rc) { return rc == 0 || errno == EINVAL || errno == EROFS; };
  if (state->nonsecure_moved) { // packets put in the non-secure inbound instead
    state->nonsecure_moved = false;
    UniqueFd dir(open(inbound_nonsecure, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || !flushed(fsync(dir.get()))) {
      Log(1, "Cannot fsync(%s): %s!", inbound_nonsecure, strerror(errno));
      return 0;
    }
  }
  const int fd = state->inbound_fd ? state->inbound_fd.get() : state->pairs_dir.get();
  if (fd < 0) return 1; // no data file was ever opened
  if (flushed(state->inbound_fd ? fsync(fd) : syncfs(fd))) return 1;
  Log(1, "Cannot fsync(%s): %s!", state->inbound_dir, strerror(errno));
  return 0;
}

// settle_group - files whose data is on the disk: each moved into the inbound in the order
// they came, the inbound flushed, their records written to the log file, then an M_GOT
// for each. A file that cannot be moved stops the group: those moved before it are still
// confirmed, and 0 ends the session.
int settle_group(session_state* state, std::vector<received_file>& list) {
  size_t moved = 0;
  while (moved < list.size() && list[moved].move_in(state)) ++moved;
  inb_senders_write();
  std::optional<inbound_settled> settled = settle_inbound(state);
  if (!settled) return 0;
  for (size_t i = 0; i < moved; ++i) list[i].confirm(state, *settled);
  return moved == list.size();
}

// finish_held - the file an ND session held back goes into the inbound now.
int finish_held(session_state* state) {
  bool moved = state->nd_rx_file->move_in(state);
  inb_senders_write();
  state->nd_rx_file.reset();
  return moved;
}

// interrupt_rx - the file being received is left for a later resume.
void interrupt_rx(session_state* state) {
  write_rx_header(state);
  state->rx_file.fp.close();
  Log(1, "receiving of %s interrupted", state->rx_file.netname.c_str());
  state->rx_file = tfile{};
}

} // namespace

// start_file_recv - the remote announces a file
int start_file_recv(session_state* state, char* args, int) {
  char* a[4];
  if (!parse_msg_args(4, a, args, "M_FILE", state)) return 0;
  std::string name = cut_string(a[0], NETNAME_CHARS);
  long size = wire_number(a[1]);
  long mtime = wire_number(a[2]);
  long offset = wire_number(a[3]);
  tfile& rx = state->rx_file;

  // The same name again while its copy waits for confirmation: that copy goes into the
  // inbound first, so the offer is answered as for any file already here.
  if (unconfirmed_name(state, name) && !confirm_received(state)) return 0;

  // Another file, or the same name with another size or time, is another transfer:
  // appending it to this pair would mix two files.
  if (rx.fp && (name != rx.netname || rx.size != size || rx.mtime != mtime)) interrupt_rx(state);

  if (state->nd_rx_file && !finish_held(state)) return 0;

  bool fresh = !rx.fp;
  if (fresh) {
    rx = tfile{};
    rx.start = rx_clock();
    rx.begun = mono_now();
    rx.netname = name;
    rx.size = size;
    rx.mtime = mtime;
  }

  bool offset_request = strcmp(a[3], "-1") == 0;
  if (offset_request) {
    Log(6, "got offset request for %s", rx.netname.c_str());
    if (state->nr_state != nr_status::offset_asked) {
      state->nr_state = nr_status::offset_asked;
      if (state->nd_bits == 0) Log(3, "remote is in NR mode");
    }
  }

  if (fresh) {
    // The skip rules (skipmask lines among them) in their order: M_GOT without keeping
    // the file (destructive: the sender drops it), or M_SKIP (it keeps it for later).
    const std::string* pattern = nullptr;
    if (const skip_rule* rule = rx_skip_rule(rx.netname.c_str(), rx.size,
                                             state->login_state == login_result::secure, &pattern)) {
      Log(2, "skipping %s (%s, %li byte(s), skipmask %s, %s)", rx.netname.c_str(),
          rule->destructive ? "destructive" : "non-destructive", rx.size, pattern->c_str(),
          rule->where.c_str());
      reply(state, rule->destructive ? M_GOT : M_SKIP, rx);
      state->rx_file = tfile{};
      return 1;
    }
    // Only a file this node sent in a session at least as secure is here already; another
    // of the same name, size and time is received and named by the clash rule.
    // (A name the index does not hold for this node needs no look at the inbound.)
    char final_path[MAXPATHLEN_K];
    const char* tmp_dir = inb_tmp_dir(state->inbound_dir);
    const int nakas = static_cast<int>(state->remote_akas.size());
    inb_final_path(rx.netname.c_str(), state->inbound_dir, final_path);
    if (inb_maybe_sent(tmp_dir, final_path, state->remote_akas.data(), nakas) &&
        inb_test(rx.netname.c_str(), rx.size, rx.mtime, state->inbound_dir, final_path) &&
        inb_sent_by(tmp_dir, final_path, state->remote_akas.data(), nakas,
                    state->login_state == login_result::secure)) {
      Log(2, "already have %s (%s, %li byte(s))", rx.netname.c_str(), final_path, rx.size);
      reply(state, M_GOT, rx);
      state->rx_file = tfile{};
      return 1;
    }
    if (!state->skip_all_rx) {
      // The flushing process flushes by this descriptor: opened before any data of the
      // session is written, its flush reports every write error that comes after.
      if (!state->pairs_dir) {
        state->pairs_dir = inb_pairs_dir(state->inbound_dir);
        state->inbound_fd.reset(open(state->inbound_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      }
      // A new pair gets its header only if the file has to wait for more input
      // (write_rx_header): one received before the loop waits never needs it.
      // (In an ND session a complete file may stay in its pair, confirmed: it always has one.)
      rx.header_due = !nd_session(state);
      rx.began_in = state->reader.reads();
      rx.fd = inb_open(rx.netname.c_str(), rx.size, rx.mtime, state->remote_akas.data(),
                       static_cast<int>(state->remote_akas.size()), state->inbound_dir, &rx.pos,
                       rx.header_due);
      if (rx.fd) rx.fp.reset(rx_stream(rx.fd.get()));
      if (!rx.fp) state->skip_all_rx = 1;
      // inb_fopen has only positioned the stream at its end: the buffer may still be
      // given here (the C library flushes nothing, there is nothing written yet)
      stream_buffer(state->rx_buf, rx.fp.get());
    }
    if (state->skip_all_rx) {
      Log(2, "skipping %s (non-destructive)", rx.netname.c_str());
      reply(state, M_SKIP, rx);
      state->rx_file = tfile{};
      return 1;
    }
  }

  long have = rx.pos;
  if (!offset_request && have == offset) {
    bool answer = answered_get(state, rx);
    if ((offset != 0 || nr_on(state) || answer) && state->gets_pending > 0)
      --state->gets_pending;
    Log(3, "receiving %s (%li byte(s), off %li)", rx.netname.c_str(), rx.size, offset);
    // The stream appends and stands at its end, which is the offset: nothing to seek.
    return 1;
  }

  Log(2, "have %li byte(s) of %s", have, rx.netname.c_str());
  msg_sendf(state, M_GET, "%s %li %li %li", rx.netname.c_str(), rx.size,
            static_cast<long>(rx.mtime), have);
  ++state->gets_pending;
  if (have == 0) state->gets_asked.push_back(file_key(rx));
  state->rx_file = tfile{};
  return 1;
}

// rcvd_data_block - one data frame of the file being received
int rcvd_data_block(session_state* state, const unsigned char* data, int len) {
  tfile& rx = state->rx_file;
  if (!rx.fp) {
    if (len > 0 && log_wanted(7))
      Log(7, "ignoring data block (%li byte(s))", static_cast<long>(len));
    return 1;
  }
  if (len > 0 && fwrite(data, 1, static_cast<size_t>(len), rx.fp.get()) != static_cast<size_t>(len)) {
    Log(1, "write error: %s", strerror(errno));
    return 0;
  }
  rx.pos += len;
  long pos = rx.pos;
  if (len > 0 && (pos - len) / WRITEBACK_STEP != pos / WRITEBACK_STEP)
    sync_file_range(rx.fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  // Data from a later read than the offer's: the file did not arrive within the read that
  // began it, so its pair gets the header a resume needs, however long the input flows.
  if (rx.header_due && pos < rx.size && state->reader.reads() != rx.began_in)
    write_rx_header(state);
  if (percents && rx.size != 0) {
    // the name comes from the remote: no control byte of it reaches the terminal
    progress_update(progress_way::recv, strquote(rx.netname, SQ_CNTRL).c_str(), pos, rx.size,
                    mono_now(), stdout);
  }
  if (pos > rx.size) {
    Log(1, "rcvd %li extra bytes!", pos - rx.size);
    return 1;
  }
  if (pos < rx.size) return 1;

  if (!close_complete(rx)) return 0;
  if (nd_session(state)) {
    int held = hold_in_pair(state, rx);
    state->rx_file = tfile{};
    return held;
  }
  hold_received(state, rx);
  state->rx_file = tfile{};
  return confirmation_due(state) ? flush_received(state) : 1;
}

// confirm_received - flush the waiting files to disk here and now (the file system once
// when there are several), then move each into the inbound and confirm it, in the order
// they came; a group whose flush runs in the flushing process goes first.
int confirm_received(session_state* state) {
  if (!finish_flushed(state, true)) return 0;
  std::vector<received_file> list;
  list.swap(state->unconfirmed);
  state->unconfirmed_bytes = 0;
  struct release_log {
    held_log& log;
    ~release_log() { log.release(); } // what the group logged, whatever comes of it
  } release{state->group_log};
  if (list.empty()) return 1;
  bool together = list.size() > 1 && syncfs(list.front().file().fd.get()) == 0;
  for (received_file& u : list) {
    if (together)
      u.flushed();
    else if (!u.flush(state))
      return 0;
  }
  return settle_group(state, list);
}

// flush_received - the waiting files go to disk by the flushing process while the session
// reads on; they move into the inbound and are confirmed when it is done (finish_flushed).
// A flush asked for before is waited for first. A file alone, or a session where no
// flushing process runs, is confirmed here and now (confirm_received).
int flush_received(session_state* state) {
  if (state->unconfirmed.size() < 2) return confirm_received(state);
  if (!finish_flushed(state, true)) return 0;
  if (!state->flusher.running() && !state->flusher_failed) {
    const int dir = state->pairs_dir.get();
    state->flusher_failed = dir < 0 || !flusher_wanted(dir) || !state->flusher.start(dir);
    if (state->flusher.running())
      Log(6, "flushing process %ld started", static_cast<long>(state->flusher.pid()));
  }
  if (!state->flusher.running()) return confirm_received(state);
  if (!state->flusher.ask()) {
    state->flusher_failed = true;
    return confirm_received(state);
  }
  state->flushing.swap(state->unconfirmed);
  state->unconfirmed_bytes = 0;
  return 1;
}

// finish_flushed - the group the flushing process works on is on the disk (wait: waited
// for): each file moves into the inbound and is confirmed, in their order. A flush that
// failed, or a flushing process that is gone, leaves the group (and the files that came
// after it) to confirm_received.
int finish_flushed(session_state* state, bool wait) {
  if (state->flushing.empty()) return 1;
  int rc = state->flusher.answer(wait);
  if (rc == fs_flusher::NOT_YET) return 1;
  std::vector<received_file> list;
  list.swap(state->flushing);
  if (rc != 0) {
    state->flusher_failed = true;
    state->flusher.stop();
    for (received_file& u : state->unconfirmed) list.push_back(std::move(u));
    state->unconfirmed.swap(list);
    return confirm_received(state);
  }
  for (received_file& u : list) u.flushed();
  int ok = settle_group(state, list);
  // the group's records are out; those of the files waiting since are gathered again
  state->group_log.release();
  if (ok && !state->unconfirmed.empty()) state->group_log.hold();
  return ok;
}

// write_rx_header - the file being received waits: its pair gets its header, so that it
// can be resumed.
void write_rx_header(session_state* state) {
  tfile& rx = state->rx_file;
  if (!rx.fp || !rx.header_due) return;
  rx.header_due = false;
  inb_write_header(rx.netname.c_str(), rx.size, rx.mtime, state->remote_akas.data(),
                   static_cast<int>(state->remote_akas.size()), state->inbound_dir);
}

// received_file::flush - fsync of the data file alone; a file confirmed in its pair needs
// the pair's header and names on the disk as well, which a flush of the pairs' file system
// gives (opened before any data was written, it reports every write error since). A file
// system that cannot flush at all (EINVAL, EROFS) has nothing to wait for.
bool received_file::flush(const session_state* state) {
  if (stage_ != stage::complete) return stage_ == stage::flushed;
  auto failed = [](int rc) { return rc != 0 && errno != EINVAL && errno != EROFS; };
  const int pairs = state->pairs_dir.get();
  if ((where_ == confirmed_in::pair && pairs >= 0 && failed(syncfs(pairs))) ||
      failed(fsync(file_.fd.get()))) {
    Log(1, "Cannot fclose(%s): %s!", file_.netname.c_str(), strerror(errno));
    return false;
  }
  stage_ = stage::flushed;
  return true;
}

// received_file::hold - the M_GOT of a file confirmed in its pair, once it is on the disk
// and the records held so far are in the log file.
bool received_file::hold(session_state* state) {
  if (where_ != confirmed_in::pair || stage_ != stage::flushed) return false;
  log_write_held();
  reply(state, M_GOT, file_);
  stage_ = stage::held;
  return true;
}

// received_file::move_in - a file to its final name: flushed, or confirmed in its pair.
bool received_file::move_in(session_state* state) {
  const stage from = where_ == confirmed_in::pair ? stage::held : stage::flushed;
  if (stage_ != from || !finish_file(state, file_)) return false;
  stage_ = where_ == confirmed_in::pair ? stage::confirmed : stage::in_inbound;
  return true;
}

// received_file::confirm - the M_GOT of a file in the inbound, once.
bool received_file::confirm(session_state* state, const inbound_settled&) {
  if (where_ != confirmed_in::final_name || stage_ != stage::in_inbound) return false;
  reply(state, M_GOT, file_);
  stage_ = stage::confirmed;
  return true;
}

// settle_inbound - the renames on the disk, the records in the log file.
std::optional<inbound_settled> settle_inbound(session_state* state) {
  if (!flush_inbound(state)) return std::nullopt;
  log_write_held();
  return inbound_settled{};
}

// set_receiving_clock - the clock of the receiving side (tests fix it).
void set_receiving_clock(time_t (*clock)()) { rx_clock = clock ? clock : system_clock; }

// set_flushing_process - where the flushing process serves (tests, fuzz targets).
void set_flushing_process(flushing_process mode) { flusher_mode = mode; }

// EOB - the remote has nothing more in this batch
int EOB(session_state* state, char*, int) {
  state->eob_rcvd = true;
  if (!confirm_received(state)) return 0;
  if (state->rx_file.fp) interrupt_rx(state);
  if (state->nd_rx_file && !finish_held(state)) return 0;
  return 1;
}

// process_rcvdlist - the deferred events of every file received in the batch
void process_rcvdlist(session_state* state, q_queue& queue) {
  Log(6, "processing rcvd list");
  for (const std::string& path : state->rcvd_list) rcvd_events_deferred(state, queue, path.c_str());
}
