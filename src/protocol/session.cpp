// session.cpp - one kestp session: the record, the banner, the loop, the end
//
// protocol            set up, name the peer, queue the banner, run the loop, record the
//                     result (closing line, statistics, kill list, try counters, polls,
//                     hold after skipped files), release everything, then raise the
//                     flag files of the deferred flag rules the session counted
// init_protocol       a fresh record on a non-blocking socket
// deinit_protocol     close the files, drop a half-received packet, unlock the addresses
// banner              challenge (answering side), SYS ZYZ LOC NDL TIME VER, M_ADR, OPT
// banner_time         the TIME line's value
// log_end_of_session  statistics record and "done (...)" line
//
// The loop waits for the socket at most `timeout' seconds at a time (an idle timeout);
// a batch ends when both sides sent M_EOB and every transfer is settled, and against a
// remote of version 1.1 or later a batch that carried more than the two M_EOB frames is
// followed by another. At the end the queued frames are flushed, waiting for the socket
// at most `timeout' seconds in all.
// Until the login is complete, the session also ends `login-timeout' seconds after its
// start; leaving the login it reports its pid on login_report_fd, where the server
// manager counts the sessions of each remote address still logging in.
// Diagnostics: "getpeername: %s" (1), "session with %s (%s)" (2), "too many servers" (1),
// "timeout!" (1), "login not complete after %i s: session ended" (1), "select: %s (args:
// %i %i)" (1), "WARNING: status present and no NR mode!" (1), "restoring poll with `%c'
// flavour" (4), "holding skipped mail for %li sec" (2), "session closed, quitting..."
// (4), "%s: partial .pkt" (2), "done (...)" (2), "session phase %s -> %s" (6).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>

#include "config/ftndom.hpp"
#include "config/ftnnode.hpp"
#include "inbound/inbound.hpp"
#include "events/srif.hpp"
#include "outbound/bsy.hpp"
#include "outbound/ftnq.hpp"
#include "outbound/readflo.hpp"
#include "protocol/progress.hpp"
#include "protocol/prothlp.hpp"
#include "protocol/protocol.hpp"
#include "util/binlog.hpp"
#include "util/setpttl.hpp"
#include "util/signals.hpp"
#include "util/tools.hpp"
#include "util/version.hpp"

namespace {

const char* const wdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// binlog_address_of - an address as the statistics records take it.
binlog_address binlog_address_of(const ftnaddress& a) {
  return {a.zone, a.net, a.node, a.point,
          std::string_view(a.domain, strnlen(a.domain, sizeof a.domain))};
}

// transfers_settled - nothing in flight in either direction.
bool transfers_settled(const session_state* state) {
  return unacked_empty(state) && state->gets_pending == 0 && !state->rx_file.fp &&
         !state->tx_file.fp && state->unconfirmed.empty() && state->flushing.empty();
}

// want_write - is there something for send_block to do? (Data held by the send limit
// is not.)
bool want_write(session_state* state) {
  return state->writer.queued() ||
         (state->tx_file.fp && !state->await_get && !state->await_got && !tx_held(state)) ||
         state->writer.pending() || state->send_empty_block || state->io->want_write();
}

// output_pending - queued frames or bytes not yet sent.
bool output_pending(const session_state* state) {
  return state->writer.queued() || state->writer.pending();
}

} // namespace

// report_login_done - tell the server manager that this session has left its login.
void report_login_done() {
  if (login_report_fd < 0) return;
  pid_t pid = getpid();
  // a report lost to a full pipe only keeps the count up until login-timeout has passed
  if (write(login_report_fd, &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid))
    Log(6, "cannot report the end of the login: %s", strerror(errno));
  close(login_report_fd);
  login_report_fd = -1;
}

namespace {

// login_ms_left - milliseconds left of login-timeout while the login is not complete,
// or -1 once it is.
long login_ms_left(const session_state* state) {
  if (state->phase >= session_phase::transfer) return -1;
  double left = (state->login_from + login_timeout - mono_now()) * 1000.0;
  return left >= 1.0 ? static_cast<long>(std::ceil(left)) : 0;
}

// session_failed_net - a failure of the connection itself; counts against a called node.
void session_failed_net(session_state* state, const char* reason) {
  state->net_error = 1;
  if (state->called_node) bad_try(&state->called_node->addr, reason);
}

// login_timed_out - the remote took too long to log in.
void login_timed_out(session_state* state) {
  Log(1, "login not complete after %i s: session ended", login_timeout);
  session_failed_net(state, "Login timeout!");
}

// keep_kill_entries - the queue is about to go: response-list files marked for deletion
// must still reach the kill list at the end of the batch, sent or not.
void keep_kill_entries(session_state* state) {
  for (q_item* q = state->queue.head(); q; q = q->next)
    if (q->action == 'a') state->kill_pending.push_back(q->path);
}

// pick_next_file - start the next file of the queue; 0 when the session cannot go on.
int pick_next_file(session_state* state) {
  for (;;) {
    q_item* entry = nullptr;
    if (!state->flo_file.fp) {
      entry = select_next_file(state->queue, state->remote_akas.data(), state->n_locked_akas);
      if (!entry) {
        keep_kill_entries(state);
        q_free(state->queue);
        return 1;
      }
      if (entry->kind == 's' && !nr_on(state)) {
        Log(1, "WARNING: status present and no NR mode!");
        continue;
      }
    }
    int rc = start_file_transfer(state, entry);
    if (rc > 0) return 1;
    if (rc < 0) return 0;
  }
}

// next_batch - after a settled batch: 1 when another batch follows.
bool next_batch(session_state* state) {
  if (!state->rcvd_list.empty()) {
    process_rcvdlist(state, state->queue);
    q_to_killlist(state->kill_list, state->queue);
    free_rcvdlist(state->rcvd_list);
  }
  for (const std::string& path : state->kill_pending)
    add_to_killlist(state->kill_list, path.c_str(), 0);
  state->kill_pending.clear();
  Log(6, "there were %i msgs in this batch", state->batch_cmds);
  int version = state->remote_major * 100 + state->remote_minor;
  if (state->batch_cmds <= 2 || version <= 100) {
    ND_set_status("", &state->nd_status_addr, state);
    state->nd_status_addr.zone = -1;
    return false;
  }
  state->batch_cmds = 0;
  state->eob_sent = false;
  state->eob_rcvd = false;
  if ((!send_if_pwd || state->login_state == login_result::secure || calling_side(state)) &&
      !state->remote_skipped)
    q_scan_boxes(state->queue, state->remote_akas.data(), state->n_locked_akas);
  return true;
}

// One pass of the session loop: what it goes on with, or that the session ends.
enum class pass_result { go_on, next_pass, ended };

// start_output - the next file of the queue when nothing is being sent, and our M_EOB once
// the queue is used up and every file sent is confirmed.
pass_result start_output(session_state* state) {
  bool idle_tx = !state->tx_file.fp && !state->await_got && !state->await_get;
  if (!state->eob_sent && !state->queue.empty() && idle_tx && !pick_next_file(state))
    return pass_result::ended;
  // A sent file asked for again (M_GET) leaves unacked while it goes out once more:
  // the end of the batch waits for it too.
  if (state->queue.empty() && !state->eob_sent && state->phase == session_phase::transfer &&
      unacked_empty(state) && !state->tx_file.fp) {
    state->eob_sent = true;
    msg_send2(state, M_EOB, nullptr, nullptr);
  }
  return pass_result::go_on;
}

// batch_end - both sides ended the batch and nothing is in flight: the next batch, or the
// end of the session.
pass_result batch_end(session_state* state, held_log& burst) {
  if (!(state->eob_rcvd && state->eob_sent && transfers_settled(state)))
    return pass_result::go_on;
  burst.release();
  return next_batch(state) ? pass_result::next_pass : pass_result::ended;
}

// loop_wait - what one wait of the loop is for and how long it may last.
struct loop_wait {
  pollfd fds[2]{};   // the socket, and the flushing process while a group waits for it
  bool buffered;     // frames read ahead: handled before any wait
  bool no_wait;      // the pass must not wait (input read ahead, files to confirm)
  bool login_wait;   // login-timeout bounds the wait, not the idle timeout
  bool hold_wait;    // a direction held by its rate limit bounds the wait
  int rc = 0;        // what poll said (0 when it was not asked)
};

// plan_wait - the descriptors and the length of the wait; false when login-timeout has
// passed already (logged, the session ends).
bool plan_wait(session_state* state, loop_wait& w, held_log& burst) {
  pollfd& pfd = w.fds[0];
  pfd.fd = state->io->fd();
  // input waits while the read limit is used up
  const bool rx_wait = rx_held(state);
  pfd.events = rx_wait ? 0 : POLLIN;
  if (want_write(state)) pfd.events |= POLLOUT;
  w.fds[1].fd = state->flushing.empty() ? -1 : state->flusher.answer_fd();
  w.fds[1].events = POLLIN;
  // Received files waiting for their confirmation are confirmed before the loop would
  // wait for more input.
  w.buffered = input_buffered(state) && !rx_wait;
  w.no_wait = w.buffered || !state->unconfirmed.empty();
  // Until the login is complete, login-timeout (from the start) bounds the wait too.
  int wait_ms = nettimeout > INT_MAX / 1000 ? INT_MAX : static_cast<int>(nettimeout * 1000);
  long login_left = login_ms_left(state);
  if (login_left == 0) {
    login_timed_out(state);
    return false;
  }
  w.login_wait = login_left > 0 && login_left < wait_ms;
  if (w.login_wait) wait_ms = static_cast<int>(login_left);
  if (w.no_wait) {
    wait_ms = 0;
  } else {
    burst.release();
    write_rx_header(state); // a file that waits for more input can be resumed
  }
  // a direction held by its rate limit goes on when its bucket holds bytes again
  const int hold_ms = held_ms(state);
  w.hold_wait = hold_ms >= 0 && hold_ms < wait_ms;
  if (w.hold_wait) wait_ms = hold_ms;
  if (log_wanted(8)) Log(8, "tv.tv_sec=%i, tv.tv_usec=%i", wait_ms / 1000, wait_ms % 1000 * 1000);
  // no signal may slip in between the last look at the flags and the wait; frames read
  // ahead with nothing to write need no look at the socket at all
  if (!w.buffered || (pfd.events & POLLOUT) || signal_noted || pending_break_signal)
    w.rc = poll_signals(w.fds, 2, wait_ms);
  return true;
}

// check_deadlines - the result of the wait: a timeout or a failed poll ends the session,
// a signal starts the pass again.
pass_result check_deadlines(session_state* state, const loop_wait& w, held_log& burst) {
  if (w.rc == 0 && !w.no_wait && w.hold_wait) return pass_result::next_pass;
  if (w.rc == 0 && !w.no_wait && w.login_wait) {
    login_timed_out(state);
    return pass_result::ended;
  }
  if (w.rc == 0 && !w.no_wait) {
    Log(1, "timeout!");
    session_failed_net(state, "Timeout!");
    return pass_result::ended;
  }
  if (w.rc >= 0) return pass_result::go_on;
  if (errno == EINTR) {
    burst.release(); // a signal may end the process or restart it
    check_signals();
    return pass_result::next_pass;
  }
  const char* reason = strerror(errno);
  Log(1, "select: %s (args: %i %i)", reason, state->sock, nettimeout);
  session_failed_net(state, reason);
  return pass_result::ended;
}

// handle_input - a flush that is done, the files received so far when the input has run
// dry, and the input itself; false when the session ends.
bool handle_input(session_state* state, const loop_wait& w, bool readable) {
  if (w.fds[1].revents != 0 && !finish_flushed(state, false)) return false;
  if (!readable && !state->unconfirmed.empty() && !flush_received(state)) return false;
  return !readable || recv_block(state);
}

// handle_output - output goes on while the socket takes it whole: queued commands are put
// together, sent, and the data they announce follows, with no look at the socket in
// between. A step of data ends the pass (the other direction is served in time), and so
// does a write the socket did not take whole. false when the session ends.
bool handle_output(session_state* state, bool writable) {
  while (writable) {
    const bool data_step = !state->writer.queued() && !state->writer.pending();
    const bool was_pending = state->writer.pending();
    if (!send_block(state)) return false;
    if (data_step || (was_pending && state->writer.pending()) || !want_write(state)) break;
  }
  return true;
}

// main_loop - the passes of the session until it ends, one way or another.
void main_loop(session_state* state) {
  time_t log_second = 0;
  // The records of the passes that work through input read ahead (a run of M_GOTs, the
  // files started meanwhile) go to the log file together; none is held over a wait or
  // the end of a batch.
  held_log burst{log_holder::burst};
  for (;;) {
    if (start_output(state) == pass_result::ended) return;
    pass_result batch = batch_end(state, burst);
    if (batch == pass_result::ended) return;
    if (batch == pass_result::next_pass) continue;

    loop_wait w;
    if (!plan_wait(state, w, burst)) return;
    // The log file is looked at (renamed, removed?) once a second, not for every record.
    if (time_t now = time(nullptr); now != log_second) {
      log_second = now;
      log_pass();
    }
    const pollfd& pfd = w.fds[0];
    bool readable = w.buffered || (pfd.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
    bool writable = (pfd.revents & POLLOUT) != 0;
    // a transport that had to write before it could read goes on reading now
    if (writable && state->io->want_write()) readable = true;
    if (log_wanted(8))
      Log(8, "selected %i (r=%i, w=%i)", w.rc, readable ? 1 : 0, writable ? 1 : 0);
    bsy_touch();
    pass_result deadline = check_deadlines(state, w, burst);
    if (deadline == pass_result::ended) return;
    if (deadline == pass_result::next_pass) continue;

    if (!handle_input(state, w, readable) || !handle_output(state, writable)) return;
    if (input_buffered(state)) burst.hold();
  }
}

// flush_output - send what is still queued, waiting for the socket at most `timeout'
// seconds in all.
void flush_output(session_state* state) {
  time_t deadline = time(nullptr) + nettimeout;
  while (!state->net_error && output_pending(state)) {
    if (state->writer.pending()) {
      long left = static_cast<long>(deadline - time(nullptr));
      if (left <= 0) {
        Log(5, "cannot flush the output: timeout");
        return;
      }
      pollfd pfd{};
      pfd.fd = state->io->fd();
      pfd.events = POLLOUT;
      int rc = poll_signals(&pfd, 1, static_cast<int>(left * 1000));
      if (rc < 0 && errno == EINTR) {
        check_signals();
        continue;
      }
      if (rc <= 0) {
        Log(5, "cannot flush the output: %s", rc == 0 ? "timeout" : strerror(errno));
        return;
      }
      if (!(pfd.revents & POLLOUT)) return; // the peer is gone
    }
    if (!send_block(state)) return;
  }
}

// session_end - record the result of the session and release it; true when it ended OK.
bool session_end(session_state* state) {
  set_phase(state, session_phase::ended);
  // Files received whole are kept whatever ended the session; their M_GOT goes out if the
  // connection still takes it.
  confirm_received(state);
  flush_output(state);
  bool calling = calling_side(state);
  bool ok = state->eob_sent && state->eob_rcvd && transfers_settled(state);
  if (ok) {
    log_end_of_session("OK", state);
    process_killlist(state->kill_list, 's');
    if (calling) good_try(&state->called_node->addr, "CONNECT/BND");
  } else {
    log_end_of_session("failed", state);
    process_killlist(state->kill_list, 0);
    int flavour = tolower(state->poll_flavour);
    if (calling && flavour != 'h') {
      Log(4, "restoring poll with `%c' flavour", flavour);
      create_poll(&state->called_node->addr, static_cast<char>(flavour));
    }
  }
  if (calling && state->remote_skipped && hold_skipped > 0) {
    Log(2, "holding skipped mail for %li sec", static_cast<long>(hold_skipped));
    hold_node(&state->called_node->addr, time(nullptr) + hold_skipped);
  }
  Log(4, "session closed, quitting...");
  deinit_protocol(state);
  evt_set();
  return ok;
}

} // namespace

int login_report_fd = -1;
double login_clock_start = 0;

// phase_name - for the log.
const char* phase_name(session_phase phase) {
  switch (phase) {
  case session_phase::opening: return "opening";
  case session_phase::login: return "login";
  case session_phase::transfer: return "transfer";
  case session_phase::ended: return "ended";
  }
  return "?";
}

// set_phase - the session moves on.
void set_phase(session_state* state, session_phase phase) {
  if (state->phase == phase) return;
  Log(6, "session phase %s -> %s", phase_name(state->phase), phase_name(phase));
  bool leaves_login = state->phase < session_phase::transfer;
  state->phase = phase;
  if (leaves_login && phase >= session_phase::transfer) report_login_done();
}

// banner_time - "Tue, 22 Dec 2026 01:02:03 +0100" for t in local time.
std::string banner_time(time_t t) {
  struct tm local {};
  struct tm utc {};
  localtime_r(&t, &local);
  gmtime_r(&t, &utc);
  struct tm a = local;
  struct tm b = utc;
  a.tm_isdst = 0;
  b.tm_isdst = 0;
  long minutes = static_cast<long>(difftime(mktime(&a), mktime(&b))) / 60;
  char sign = minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  char buf[80];
  snprintf(buf, sizeof(buf), "%s, %2d %s %d %02d:%02d:%02d %c%02ld%02ld", wdays[local.tm_wday],
           local.tm_mday, months[local.tm_mon], local.tm_year + 1900, local.tm_hour,
           local.tm_min, local.tm_sec, sign, minutes / 60, minutes % 60);
  return buf;
}

// init_protocol - a fresh session record on sock.
int init_protocol(session_state* state, int sock, node_info* node,
                  std::unique_ptr<transport> io) {
  // A stream must never outlive the buffer it was given.
  for (tfile* f : {&state->rx_file, &state->tx_file, &state->flo_file})
    f->fp.close();
  *state = session_state{};
  state->remote_major = 1;
  state->remote_minor = 0;
  state->inbound_dir = inbound_nonsecure;
  state->writer.open();
  state->reader.open();
  state->called_node = node;
  state->nr_state = node && node->nr_mode == 1 ? nr_status::wanted : nr_status::off;
  // The answering side offers ND in its banner, so it wants it: a caller asking for ND
  // gets it on both ends.
  state->nd_bits = !node || node->nd_mode == 1 ? ND_OURS : 0;
  state->md5_used = 0;
  strnzcpy(state->session_pwd, "-", sizeof(state->session_pwd));
  state->poll_flavour = 'h';
  state->sock = sock;
  setsockopts(sock);
  state->io = io ? std::move(io) : std::make_unique<socket_transport>(sock);
  state->crypt_bits = !node || node->crypt_mode == 1 ? CRYPT_OURS : 0;
  // TLS protects the session already: the session cipher is neither offered nor used.
  if (state->crypt_bits && state->io->tls()) {
    state->crypt_bits = 0;
    Log(3, "no session cipher inside TLS: CRYPT is not offered");
  }
  state->nd_status_addr = ftnaddress_empty();
  state->tx_addr = ftnaddress_empty();
  state->started_at = time(nullptr);
  state->login_from = login_clock_start > 0 ? login_clock_start : mono_now();
  Log(6, "kestp init done, socket # is %i", sock);
  return 1;
}

// deinit_protocol - close the files, free the lists, unlock the addresses.
int deinit_protocol(session_state* state) {
  if (state->rx_file.fp) {
    write_rx_header(state);
    state->rx_file.fp.close();
    if (pmatch("????????.[Pp][Kk][Tt]", state->rx_file.netname.c_str())) {
      Log(2, "%s: partial .pkt", state->rx_file.netname.c_str());
      inb_reject(state->rx_file.netname.c_str(), state->rx_file.size, state->rx_file.mtime,
                 state->remote_akas.data(), static_cast<int>(state->remote_akas.size()),
                 state->inbound_dir);
    }
  }
  inb_end_session();
  state->group_log.release(); // records held for files that were never confirmed
  state->tx_file.fp.close();
  state->nd_rx_file.reset(); // confirmed in its pair, it stays there
  state->flo_file.fp.close();
  free_killlist(state->kill_list);
  std::vector<std::string>().swap(state->kill_pending);
  free_rcvdlist(state->rcvd_list);
  state->reader.close();
  std::vector<received_file>().swap(state->unconfirmed);
  std::vector<received_file>().swap(state->flushing);
  state->unconfirmed_bytes = 0;
  state->flusher.stop();
  state->pairs_dir.reset();
  state->inbound_fd.reset();
  state->writer.close();
  std::deque<tfile>().swap(state->unacked);
  state->unacked_lines.clear();
  q_free(state->queue);
  for (int i = 0; i < state->n_locked_akas; ++i) bsy_remove(&state->remote_akas[i], 'b');
  state->n_locked_akas = 0;
  std::vector<ftnaddress>().swap(state->remote_akas);
  MD_challenge().swap(state->md5_challenge);
  Log(6, "kestp deinit done...");
  return 0;
}

// banner - this side's opening frames, queued at once.
void banner(session_state* state) {
  bool answering = !calling_side(state);
  state->md5_used = 0;
  if (answering && !no_MD5) {
    state->md5_challenge =
        MD_getChallenge(nullptr, state, sizeof(*state), state->peer_host);
    if (!state->md5_challenge.empty()) {
      std::string opt = "OPT " + MD_toString(state->md5_challenge);
      msg_send2(state, M_NUL, opt.c_str(), nullptr);
      state->md5_used = 1;
    }
  }
  msg_send2(state, M_NUL, "SYS ", sysname);
  msg_send2(state, M_NUL, "ZYZ ", sysop);
  msg_send2(state, M_NUL, "LOC ", location);
  msg_send2(state, M_NUL, "NDL ", nodeinfo);
  msg_send2(state, M_NUL, "TIME ", banner_time(time(nullptr)).c_str());
  msg_sendf(state, M_NUL, "VER kestd/%s%s kestp/1.1", KESTD_VERSION, get_os_string());

  send_own_akas(state);

  const char* nr = state->nr_state == nr_status::wanted ? " NR" : "";
  const char* nd = (state->nd_bits & ND_OURS) || answering ? " ND" : "";
  const char* cr = (state->crypt_bits & CRYPT_OURS) ? " CRYPT" : "";
  const char* plz = offer_compression(state);
  if (answering || nr[0] || nd[0] || cr[0] || plz[0])
    msg_sendf(state, M_NUL, "OPT%s%s%s%s", nr, nd, cr, plz);
}

// log_end_of_session - the statistics record and the closing line.
void log_end_of_session(const char* status, session_state* state) {
  bool calling = calling_side(state);
  binlog_facts facts;
  facts.originated = calling;
  if (calling) facts.called_node = binlog_address_of(state->called_node->addr);
  if (!state->remote_akas.empty()) facts.remote = binlog_address_of(state->remote_akas[0]);
  facts.started_at = state->started_at;
  facts.rx_bytes = state->rx_bytes;
  facts.tx_bytes = state->tx_bytes;
  facts.rx_files = state->rx_files;
  facts.tx_files = state->tx_files;
  facts.remote_sysname = state->remote_sysname;
  facts.remote_location = state->remote_location;
  BinLogStat(status, facts);

  char addr[FTNADDR_STR_SIZE] = "?";
  const char* prefix = "";
  if (calling) {
    ftnaddress_to_str(addr, &state->called_node->addr);
    prefix = "to ";
  } else if (!state->remote_akas.empty()) {
    ftnaddress_to_str(addr, &state->remote_akas[0]);
    prefix = "from ";
  }
  Log(2, "done (%s%s, %s, S/R: %i/%i (%lu/%lu bytes))", prefix, addr, status, state->tx_files,
      state->rx_files, state->tx_bytes, state->rx_bytes);
}

// protocol - one whole session on sock; node is the called node, or null. 1 = OK.
int protocol(int sock, node_info* node, std::unique_ptr<transport> io, bool too_many_servers) {
  session_state state;
  init_protocol(&state, sock, node, std::move(io));
  bool calling = node != nullptr;

  net_address peer;
  if (peer_address(sock, &peer) == peer_result::failed) Log(1, "getpeername: %s", strerror(errno));
  char host[PEER_HOST_SIZE] = "";
  get_hostname(&peer, host, sizeof(host));
  state.peer_host = host;
  setproctitle("%c [%s]", calling ? 'o' : 'i', host);
  Log(2, "session with %s (%s)", host_shown(host).c_str(), addr_shown(peer).c_str());
  if (const char* tls = state.io->tls()) Log(3, "%s", tls);

  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&local), &len) != 0)
    Log(1, "getpeername: %s", strerror(errno));

  banner(&state);
  if (!calling && too_many_servers) {
    Log(1, "too many servers");
    msg_send2(&state, M_BSY, "Too many servers", nullptr);
  } else {
    main_loop(&state);
  }
  return session_end(&state) ? 1 : 0;
}
