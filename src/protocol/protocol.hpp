// protocol.hpp - the kestp session: frames, the session record, its loop, the login
//
// protocol           run one whole session on a connected socket; node = the called
//                    node (calling side) or null (answering side)
// init_protocol      set up a session record; deinit_protocol releases it
// banner             queue this side's opening frames
// log_end_of_session the statistics record and the closing "done (...)" line
// mkhdr msg_send2 msg_sendf send_block recv_block parse_msg_args
//                    the frame layer (frames.cpp)
// NUL ADR PWD OK RError BSY complete_login select_inbound
//                    the login (handshake.cpp)
// start_file_transfer current_file_was_sent GOT GET SKIP start_file_recv EOB
// rcvd_data_block confirm_received flush_received finish_flushed write_rx_header
// received_file settle_inbound do_prescan ND_set_status
// process_rcvdlist   sending and receiving files; called by the loop and the frame layer
// held_log
//                    the session's holders of log records
//
// A frame is a 16-bit big-endian header (bit 15: command frame, bits 14-0: body length)
// and its body; a command body is one code byte and the argument text. Once the session
// cipher is on, every byte of every frame goes enciphered. Command handlers get the text
// NUL-terminated in the input buffer (they may change it in place) and its length, and
// return 0 to end the session as failed, anything else to go on.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <ctime>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/settings.hpp"
#include "ftn/ftnaddr.hpp"
#include "net/iptools.hpp"
#include "outbound/ftnq.hpp"
#include "protocol/crypt.hpp"
#include "protocol/frame_io.hpp"
#include "protocol/md5b.hpp"
#include "protocol/transport.hpp"
#include "util/flusher.hpp"
#include "util/raii.hpp"
#include "util/tools.hpp"

struct node_info;

// Command codes; the code is the first byte of a command frame's body.
enum : int {
  M_NUL = 0,
  M_ADR = 1,
  M_PWD = 2,
  M_FILE = 3,
  M_OK = 4,
  M_EOB = 5,
  M_GOT = 6,
  M_ERR = 7,
  M_BSY = 8,
  M_GET = 9,
  M_SKIP = 10,
  M_MAX = M_SKIP
};

constexpr int MSG_TEXT_MAX = 4174;              // msg_sendf cuts its text here
constexpr int SESSION_PWD_SIZE = 41;            // 40 characters and the terminator
constexpr int REMOTE_INFO_SIZE = 121;           // remote SYS / ZYZ / LOC: 120 characters
constexpr size_t STREAM_BUF_SIZE = 65536;       // stdio buffer of a file in transfer
constexpr size_t DATA_STEP_BYTES = 65536;       // data frames moved in one step at most
// Received files wait for their common flush to disk (and their M_GOT) until the input runs
// dry, or until there are this many, this many bytes, or the first waited this long.
constexpr size_t CONFIRM_FILES_MAX = 32;
constexpr unsigned long CONFIRM_BYTES_MAX = 64UL << 20;
constexpr time_t CONFIRM_DELAY_MAX = 1;
// A complete file at least this long is sent on its way to the disk at once; smaller ones
// are left to the flush, which writes many of them in one go.
constexpr long EARLY_WRITEBACK_MIN = 64L << 10;
// A large file goes on its way to the disk every this many bytes while it arrives, so the
// flush at its end waits for little more than the last step.
constexpr long WRITEBACK_STEP = 8L << 20;

// session_phase - where a session stands. Opening: the banners are exchanged, until the
// remote's addresses are locked. Login: the password is on its way (the answering side
// waits for M_PWD, the calling side for M_OK). Transfer: the login is complete, batches
// of files run. Ended: nothing more is read. Each command is allowed in some phases only
// (command_table); no file command and no data is taken before the transfer phase.
enum class session_phase { opening, login, transfer, ended };

// login_result - what the login proved.
enum class login_result {
  none,       // not logged in (yet)
  non_secure, // no password checked
  secure,     // the password was checked
};

// nr_status - the NR mode: wanted by this side's node option or the remote's OPT line, on
// after the login, or the remote sent an offset request itself.
enum class nr_status { off, wanted, on, offset_asked };

// Values of crypt_bits.
constexpr int CRYPT_OURS = 1;   // this side allows the cipher
constexpr int CRYPT_REMOTE = 2; // the remote asked for it
constexpr int CRYPT_ON = 4;     // the cipher runs

// Values of compress_bits: compressed data frames (the PLZ option of the banners).
constexpr int COMPRESS_OURS = 1;   // this side offered PLZ
constexpr int COMPRESS_REMOTE = 2; // the remote offered PLZ
constexpr int COMPRESS_ON = 4;     // both did before the login completed: compression mode

// Bits of nd_bits.
constexpr int ND_OURS = 1;
constexpr int ND_REMOTE = 2;

// log_wanted - would Log write a record of this level anywhere? The data path asks first,
// so a level that is off costs a comparison instead of a record built and dropped.
inline bool log_wanted(int level) { return level <= loglevel || level <= conlog; }

// held_log - one holder of the log file's records (log_hold): they are gathered while it
// holds and written when no holder is left; it lets go when it goes. log_write_held
// writes what every holder gathered so far at once, and they go on holding: a
// confirmation is queued only after the records of its file are in the log file.
class held_log {
public:
  explicit held_log(log_holder who) : who_(who) {}
  held_log(const held_log&) = delete;
  held_log& operator=(const held_log&) = delete;
  // a record set up afresh (init_protocol) takes over what the new one holds: nothing
  held_log& operator=(held_log&& o) noexcept {
    release();
    who_ = o.who_;
    held_ = o.held_;
    o.held_ = false;
    return *this;
  }
  ~held_log() { release(); }
  void hold();
  void release();
  bool holding() const { return held_; }

private:
  log_holder who_;
  bool held_ = false;
};

// tfile - one file in transfer; a value-initialised record means "no such file".
// The record owns its stream: moving a record moves the open file with it.
struct tfile {
  std::string path;    // at most 4094 characters
  std::string flo;     // the flow file that listed it (at most 4094), or empty
  std::string netname; // name on the wire (at most 254); empty marks a free slot of unacked
  char action;                // what to do with it once the remote confirmed it
  char type;                  // kind letter of the queue entry it came from
  long size;
  time_t start;               // when its transfer began
  double begun;               // the same by mono_now(), for the rate
  time_t mtime;
  long pos;                   // where the stream stands (bytes read or written), kept
                              // here so the data path never has to ask the stream
  UniqueFile fp;
  UniqueFd fd;                // a received file's descriptor, which fp writes to (and
                              // leaves open when it is closed)
  bool header_due = false;    // received: its pair may have no header yet (write_rx_header)
  unsigned long began_in = 0; // received: the input read (frame_reader::reads) of its offer

  // The stream goes before the descriptor it writes to, whether the record is replaced
  // or goes.
  tfile() = default;
  tfile(tfile&&) = default;
  tfile& operator=(tfile&&) = default;
  ~tfile() { fp.reset(); }
};

struct session_state;
class inbound_settled;

// received_file - a file received whole, on its way from its pair to the inbound and its
// M_GOT: its record, stream closed, with the descriptor of its data file to flush it by.
// Its stage moves on only through the transitions, each from the stage before it, so the
// order is the type's. Outside ND sessions (confirmed_in::final_name) the remote hears of a
// file once it is in the inbound: its data on the disk (flushed, flush), its final name
// (move_in), then its M_GOT (confirm), only with an inbound_settled, which settle_inbound
// alone makes once the renames are on the disk and the records in the log file. In an ND
// session (confirmed_in::pair) it is confirmed while it stays in its pair: the pair on the
// disk (flush), its M_GOT (hold), and its final name only after that (move_in), when the
// remote's next step shows that it noted the confirmation. A transition from any other
// stage does nothing (false).
class received_file {
public:
  enum class confirmed_in { final_name, pair };
  enum class stage { complete, flushed, held, in_inbound, confirmed };
  explicit received_file(tfile&& f, confirmed_in where = confirmed_in::final_name)
      : file_(std::move(f)), where_(where) {}
  const tfile& file() const { return file_; }
  stage at() const { return stage_; }
  // flushed - the file system was flushed since it was complete.
  void flushed() {
    if (stage_ == stage::complete) stage_ = stage::flushed;
  }
  // flush - flush the file by itself (held in its pair: the pair's file system, header and
  // names with it); false (logged) when that fails.
  bool flush(const session_state* state);
  // hold - confirmed in its pair: the records held so far to the log file, M_GOT to the
  // remote.
  bool hold(session_state* state);
  // move_in - into the inbound under its final name (events, counts, "rcvd:").
  bool move_in(session_state* state);
  // confirm - M_GOT to the remote.
  bool confirm(session_state* state, const inbound_settled& settled);

private:
  tfile file_;
  confirmed_in where_;
  stage stage_ = stage::complete;
};

// inbound_settled - the renames into the inbound so far are on the disk and the records of
// the files in the log file: what an M_GOT needs.
class inbound_settled {
  inbound_settled() = default;
  friend std::optional<inbound_settled> settle_inbound(session_state* state);
};
// settle_inbound - flush the inbound, write the records held; none when the flush failed.
std::optional<inbound_settled> settle_inbound(session_state* state);

// killlist_entry - a file to delete at the end of the session.
struct killlist_entry {
  std::string path; // at most 4094 characters
  char kind;        // 's' = only after a successful session, 0 = in any case
};

// flo_line, flo_index - what remove_from_spool has read of a flow file: its complete
// lines with their offsets and their text as it stands now (transfer_help.cpp).
struct flo_line {
  long start;       // offset of the line in the file
  std::string text; // without trailing white space
  bool too_long;    // longer than a listed path can be; never lists a file
};
struct flo_index {
  std::string path;
  dev_t dev = 0;                 // the file as we left it: any other change to it
  ino_t ino = 0;                 // (a new file, another size or time) means reading
  off_t size = 0;                // it anew
  timespec mtime = {};
  timespec marked_at = {};       // after our last marks in the open stream: a time up
                                 // to then is ours, not a change to read (0: none)
  unsigned long looked_in = 0;   // the input read (frame_reader::reads) in which the
                                 // open stream was last looked at (0: none)
  long end = 0;                  // bytes of complete lines read so far
  std::vector<flo_line> lines;
  std::unordered_multimap<std::string, size_t> listed; // listed path -> line
  size_t open = 0;               // lines that still have work
};

// session_state - one session; a local of protocol(), released by deinit_protocol.
struct session_state {
  // The buffer of rx_file's stream (see stream_buffer), so a data frame costs no write of
  // its own; first here, so it outlives the stream. (The file being sent is read by
  // positioned reads of whole frames, without a stream buffer.)
  std::vector<char> rx_buf;

  int sock = -1;
  node_info* called_node = nullptr; // borrowed; null on the answering side
  char session_pwd[SESSION_PWD_SIZE] = {};

  // The connection: every byte of the session is read and written through it (the frame
  // reader, the frame writer, the final flush), and sock is only polled and named.
  std::unique_ptr<transport> io;
  frame_reader reader;
  frame_writer writer;

  tfile rx_file;  // being received
  tfile tx_file;  // being sent
  tfile flo_file; // the flow file being worked through
  std::deque<tfile> unacked;  // sent completely, waiting for M_GOT (oldest first)
                              // in NR also a file offered and not yet asked for (pos -1),
                              // kept aside while a sent one asked for again goes out
  std::unordered_map<std::string, int> unacked_lines; // their flow lines (unacked_key)
  q_queue queue;              // this session's outbound queue; empty = none

  std::vector<ftnaddress> remote_akas; // all the remote presented, locked ones first
  int n_locked_akas = 0;

  int poll_flavour = 'h';
  int skip_all_rx = 0;
  int remote_skipped = 0;
  int remote_listed = 0;
  const char* inbound_dir = nullptr; // borrowed
  const char* peer_host = nullptr;   // borrowed (held by protocol)
  int net_error = 0;
  int batch_cmds = 0;
  int remote_minor = 0;
  int remote_major = 1;

  std::vector<flo_index> flo_indexes; // flow files whose lines were marked in this session
  std::vector<killlist_entry> kill_list;
  std::vector<std::string> kill_pending; // response-list files to delete (action 'a') whose
                                         // queue was used up before the batch ended
  std::vector<std::string> rcvd_list; // final paths received in this batch (<= 4094 each)

  int tx_files = 0;
  int rx_files = 0;
  unsigned long tx_bytes = 0;
  unsigned long rx_bytes = 0;
  time_t started_at = 0;
  double login_from = 0; // mono_now() from which login-timeout counts
  char remote_sysname[REMOTE_INFO_SIZE] = {};
  char remote_sysop[REMOTE_INFO_SIZE] = {};
  char remote_location[REMOTE_INFO_SIZE] = {};

  session_phase phase = session_phase::opening; // changed by set_phase only
  login_result login_state = login_result::none;
  nr_status nr_state = nr_status::off;
  // Within the transfer phase: where this side's batch and its sending stand.
  bool eob_sent = false;         // our M_EOB of this batch is queued
  bool eob_rcvd = false;         // the remote's M_EOB of this batch arrived
  int gets_pending = 0;
  bool await_get = false;        // NR: offered at offset -1, no data before the remote's M_GET
  int nd_bits = 0;
  int md5_used = 0;
  MD_challenge md5_challenge; // empty = none
  bool await_got = false;        // ND: the file sent waits for its M_GOT
  bool send_empty_block = false; // one empty data frame is due
  // ND: the file received last, confirmed in its pair until the remote's next M_FILE or
  // M_EOB moves it into the inbound; left in its pair when the session ends first.
  std::optional<received_file> nd_rx_file;
  // Outside ND sessions: files received whole, waiting to go to disk together before they
  // move into the inbound and the remote hears of them (confirm_received).
  std::vector<received_file> unconfirmed;
  unsigned long unconfirmed_bytes = 0;
  // The group a flushing process of the session writes to disk meanwhile, and that
  // process (flush_received); it is not started again once it failed.
  std::vector<received_file> flushing;
  fs_flusher flusher;
  bool flusher_failed = false;
  UniqueFd pairs_dir;   // the directory of the pairs, open before any data was received
  UniqueFd inbound_fd;  // the session's inbound, opened with pairs_dir: flushed after the
                        // renames of a group, before its M_GOTs
  held_log group_log{log_holder::group}; // the records of the files waiting for their flush
  bool nonsecure_moved = false; // a packet of the group went to the non-secure inbound
  ftnaddress nd_status_addr = {};
  ftnaddress tx_addr = {};
  int crypt_bits = 0;
  int compress_bits = 0;
  crypt_keys tx_keys = {};
  crypt_keys rx_keys = {};

  // sending and receiving
  std::vector<std::string> gets_asked; // our M_GETs at offset 0 not answered yet
                                       // ("name size time")
};

// calling_side - this system called: the session has a called node.
inline bool calling_side(const session_state* state) { return state->called_node != nullptr; }
// nd_session - both sides asked for ND.
inline bool nd_session(const session_state* state) {
  return state->nd_bits == (ND_OURS | ND_REMOTE);
}

// Handler of a received command frame.
using command_handler = int (*)(session_state* state, char* args, int len);

constexpr unsigned phase_bit(session_phase p) { return 1u << static_cast<unsigned>(p); }

// command_row - a command: its code, its name in log lines, its handler, and the phases
// (phase_bit) in which the remote may send it; in any other phase it ends the session.
struct command_row {
  int code;
  const char* name;
  command_handler handler;
  unsigned phases;
};
extern const command_row command_table[M_MAX + 1];
// Data frames are taken in these phases only.
constexpr unsigned DATA_PHASES = phase_bit(session_phase::transfer);

// login_report_fd - where a session child of the server manager writes its pid when it
// leaves its login (closed then); -1 elsewhere.
extern int login_report_fd;
// login_clock_start - for an answering session whose login time began before protocol()
// (at the accept, before a TLS handshake): that moment by mono_now(); 0 = the session's
// own start.
extern double login_clock_start;
// report_login_done - tell the server manager on login_report_fd that this process has
// left its login (also when it ends before its session, as a failed TLS handshake does);
// once only.
void report_login_done();

// set_phase - move the session to another phase (logged; leaving the login is reported
// on login_report_fd).
void set_phase(session_state* state, session_phase phase);
const char* phase_name(session_phase phase);
// out_of_order - a login command where the login has no place for it: M_ERR, 0.
int out_of_order(session_state* state, const char* what);
// nr_on - NR mode runs in this session.
inline bool nr_on(const session_state* state) { return state->nr_state >= nr_status::on; }

// --- the session (session.cpp) ---
// protocol - io is the connection on sock (null: the plain socket itself); an answering
// session with too_many_servers sends its banner and M_BSY, and ends. 1 when the session
// ended OK.
int protocol(int sock, node_info* node, std::unique_ptr<transport> io = nullptr,
             bool too_many_servers = false);
int init_protocol(session_state* state, int sock, node_info* node,
                  std::unique_ptr<transport> io = nullptr);
int deinit_protocol(session_state* state);
void banner(session_state* state);
void log_end_of_session(const char* status, session_state* state);
// banner_time - the TIME line's value for the time t (local time and UTC offset).
std::string banner_time(time_t t);

// --- the frame layer (frames.cpp) ---
void mkhdr(unsigned char* buf, unsigned value);
void msg_send2(session_state* state, int code, const char* text1, const char* text2);
void msg_sendf(session_state* state, int code, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int send_block(session_state* state);
int recv_block(session_state* state);
// input_buffered - bytes read ahead wait in the session or its transport (the socket
// may not say so).
inline bool input_buffered(const session_state* state) {
  return state->reader.buffered() || (state->io && state->io->buffered());
}
int parse_msg_args(int count, char** values, char* text, const char* name, session_state* state);

// --- the login (handshake.cpp) ---
int NUL(session_state* state, char* args, int len);
int ADR(session_state* state, char* args, int len);
int PWD(session_state* state, char* args, int len);
int OK(session_state* state, char* args, int len);
int RError(session_state* state, char* args, int len);
int BSY(session_state* state, char* args, int len);
void complete_login(session_state* state);
// send_own_akas - queue this side's M_ADR: the own addresses the remote may see.
void send_own_akas(session_state* state);
// offer_compression - " PLZ" when this side offers compressed data frames to the remote
// (noted in compress_bits), else "".
const char* offer_compression(session_state* state);
const char* select_inbound(const ftnaddress* addr, login_result login_state);

// --- sending and receiving files ---
// start_file_transfer - announce the next file from entry (or, with a flow file open,
// from its next line): 1 a file was announced, 0 nothing started from it (try the next),
// -1 the session cannot go on.
int start_file_transfer(session_state* state, q_item* entry);
// current_file_was_sent - the whole of tx_file went out (called by send_block).
void current_file_was_sent(session_state* state);
int start_file_recv(session_state* state, char* args, int len);
int EOB(session_state* state, char* args, int len);
int GOT(session_state* state, char* args, int len);
int GET(session_state* state, char* args, int len);
int SKIP(session_state* state, char* args, int len);
// rcvd_data_block - a data frame's body (len may be 0); 0 ends the session.
int rcvd_data_block(session_state* state, const unsigned char* data, int len);
// confirm_received - the files received whole to disk, into the inbound, M_GOT to the
// remote; 0 when one of them cannot be vouched for (the session ends, its pair stays).
int confirm_received(session_state* state);
// flush_received - the same, the flush left to the session's flushing process while the
// session goes on; finish_flushed - the group it flushed is done (wait: wait for it):
// into the inbound, M_GOT. Both 0 as confirm_received.
int flush_received(session_state* state);
int finish_flushed(session_state* state, bool wait);
// write_rx_header - the file being received is about to wait for input (or is left):
// its pair gets the header a resume needs, if it has none yet.
void write_rx_header(session_state* state);
// set_receiving_clock - the wall clock by which received files count how long they have
// waited for confirmation; null restores the system's.
void set_receiving_clock(time_t (*clock)());
// set_flushing_process - where a session's flushing process serves: file systems on a disk
// (the default), every one (tests), or none (the session flushes by itself; fuzz targets,
// which must not fork).
enum class flushing_process { on_disk, always, never };
void set_flushing_process(flushing_process mode);
// do_prescan - the TRF line before the password.
void do_prescan(session_state* state);
// ND_set_status - write (text not empty) or remove the link status of an address.
int ND_set_status(const char* text, const ftnaddress* addr, session_state* state);
// process_rcvdlist - the deferred events of the files received in this batch; they may
// add files to the queue.
void process_rcvdlist(session_state* state, q_queue& queue);
