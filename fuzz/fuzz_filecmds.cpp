// fuzz_filecmds - the file commands of a logged-in session: M_FILE, M_GET, M_GOT, M_SKIP,
// M_EOB and data frames, with the sending side working through a real outbound
//
// Input: byte 0 the session: bit 0 ND, bit 1 NR, bit 2 a secure (password) session, bit 3
// a remote host text that may not reach a command line. Then lines, each one step:
//   F text   the remote's M_FILE with that argument text      E   its M_EOB
//   D bytes  a data frame with the rest of the line            Z   an empty data frame
//   G/O/S    M_GET, M_GOT, M_SKIP; with at most one word of text the harness fills in
//            name, size and time of the file being sent (or the first one awaiting
//            M_GOT) and that word is the offset; else the text is taken as it stands
//   T        the session loop's next file (select_next_file, start_file_transfer)
//   B        one send_block step (data frames go out)
//   R        the end of a batch (deferred events, kill list, received list)
//   K        the end of the session, as a success (the kill list is worked off, the
//            deferred flags raised)
//
// The outbound of the remote 2:5020/2 holds a flow file (delete, truncate, leave, a
// missing file, a done line, a translated path), a mail packet, a request and a link
// status; event rules raise flags, run a command with every macro (checked for what may
// reach the shell, and not run) and a request processor whose response list the harness
// writes. Findings beyond the sanitizers: a listed file deleted or cut by anything but
// the remote's M_GOT or the session's end, a flow file whose length changes, a negative
// count of outstanding M_GETs, a file record open without a name, a file that arrived
// whole and was refused although its final name is free, a received file moved anywhere
// but to a final name of its inbound, a path outside the sandbox, an unsafe command line.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "config/ftnnode.hpp"
#include "config/settings.hpp"
#include "events/srif.hpp"
#include "outbound/ftnq.hpp"
#include "protocol/prothlp.hpp"
#include "protocol/protocol.hpp"
#include "support.hpp"
#include "util/tools.hpp"

namespace {

ftnaddress remote;
std::string flo_path;
constexpr int N_LISTED = 5;
// the files the outbound and the response list name; only a confirmation or the end of
// the session may delete or cut them
const char* const listed[N_LISTED] = {"files/a.txt", "files/b.txt", "files/c.txt", "files/d.txt",
                                      "files/e.txt"};

// command_ok - only the characters the events let through, and the fixed words.
std::string command_ok(const char* command) {
  for (const char* p = command; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (!isalnum(c) && !strchr(" .\\-_:/@", c)) return std::string("character ") + *p;
  }
  // the request processor: answer with a response list beside the request file
  if (strncmp(command, "proc ", 5) == 0) {
    std::string srf = command + 5;
    if (srf.size() < 4 || srf.compare(srf.size() - 4, 4, ".srf") != 0) return "no request file";
    fuzz::write_file(srf.substr(0, srf.size() - 4) + ".rsp",
                     "+" + fuzz::in_root("files/c.txt") + "\n=" + fuzz::in_root("files/d.txt") +
                         "\n-" + fuzz::in_root("files/e.txt") + " trailing words\nx junk\n");
  }
  return "";
}

void fixtures() {
  for (const char* d : {"out", "out/fidonet", "in", "in/secure", "in/insecure", "files", "flags"})
    fuzz::make_dir(fuzz::in_root(d));
  fuzz::write_file(fuzz::in_root("files/a.txt"), std::string(5000, 'a'));
  fuzz::write_file(fuzz::in_root("files/b.txt"), "0123456789");
  fuzz::write_file(fuzz::in_root("files/c.txt"), "");
  fuzz::write_file(fuzz::in_root("files/d.txt"), "d");
  fuzz::write_file(fuzz::in_root("files/e.txt"), "e");
  fuzz::write_file(flo_path, "^" + fuzz::in_root("files/a.txt") + "\n#" + fuzz::in_root("files/b.txt") +
                                 "   \n\n" + fuzz::in_root("files/missing") + "\n~" +
                                 fuzz::in_root("files/done") + "\n/virtual/c.txt\n^" +
                                 fuzz::in_root("files/a.txt") + "\n");
  fuzz::write_file(fuzz::in_root("out/fidonet/139c0002.out"), "packet");
  fuzz::write_file(fuzz::in_root("out/fidonet/139c0002.req"), "FILE.ZIP\n");
  fuzz::write_file(fuzz::in_root("out/fidonet/139c0002.stc"), "old.txt 100 12345");
}

struct file_state {
  bool exists;
  long size;
};

file_state look(const char* rel) {
  struct stat st;
  if (stat(fuzz::in_root(rel).c_str(), &st) != 0) return {false, 0};
  return {true, static_cast<long>(st.st_size)};
}

void drain(int fd) {
  static unsigned char sink[65536];
  while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
}

// words - the number of blank-separated words of a command's text.
int words(const std::string& text) {
  int n = 0;
  bool in_word = false;
  for (char c : text) {
    bool blank = isspace(static_cast<unsigned char>(c));
    if (!blank && !in_word) ++n;
    in_word = !blank;
  }
  return n;
}

// wire_args - the text of G, O, S: as given, or filled from the file being sent.
std::string wire_args(const session_state& st, const std::string& text, bool with_offset) {
  const int n = words(text);
  if (n > 1) return text;
  const tfile* f = st.tx_file.netname[0] ? &st.tx_file : nullptr;
  for (const tfile& u : st.unacked)
    if (!f && u.netname[0]) f = &u;
  if (!f) return text;
  std::string s = std::string(f->netname) + " " + std::to_string(f->size) + " " +
                  std::to_string(static_cast<long>(f->mtime));
  if (with_offset) s += " " + (n ? text : std::string("0"));
  return s;
}

// next_file - what the session loop does when it is free to send.
int next_file(session_state* st) {
  for (;;) {
    q_item* entry = nullptr;
    if (!st->flo_file.fp) {
      entry = select_next_file(st->queue, st->remote_akas.data(), st->n_locked_akas);
      if (!entry) return 1;
      if (entry->kind == 's' && !nr_on(st)) continue;
    }
    int rc = start_file_transfer(st, entry);
    if (rc != 0) return rc > 0;
  }
}

// step - one line of the input; 0 when the session would end.
int step(session_state* st, char op, std::string& text, int peer) {
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  switch (op) {
  case 'F': return start_file_recv(st, buf.data(), static_cast<int>(text.size()));
  case 'E': return EOB(st, buf.data(), static_cast<int>(text.size()));
  case 'D':
    return rcvd_data_block(st, reinterpret_cast<const unsigned char*>(text.data()),
                           static_cast<int>(text.size()));
  case 'Z': return rcvd_data_block(st, nullptr, 0);
  case 'G':
  case 'O':
  case 'S': {
    std::string args = wire_args(*st, text, op == 'G');
    std::vector<char> a(args.begin(), args.end());
    a.push_back('\0');
    int len = static_cast<int>(args.size());
    return op == 'G' ? GET(st, a.data(), len) : op == 'O' ? GOT(st, a.data(), len) : SKIP(st, a.data(), len);
  }
  case 'T': return st->tx_file.fp || st->await_get || st->await_got ? 1 : next_file(st);
  case 'B': {
    int rc = send_block(st);
    drain(peer);
    return rc;
  }
  case 'R':
    if (!st->rcvd_list.empty()) {
      process_rcvdlist(st, st->queue);
      q_to_killlist(st->kill_list, st->queue);
      free_rcvdlist(st->rcvd_list);
    }
    return 1;
  case 'K':
    process_killlist(st->kill_list, 's');
    free_killlist(st->kill_list);
    evt_set();
    return 0;
  default: return 1;
  }
}

// check_finished - finishing a complete file (at its last data frame, or in ND at the
// remote's next M_FILE or M_EOB) may only fail when its final name is taken and the clash
// walk ran out; a free name must take it.
void check_finished(const session_state& st, const std::string& netname, int rc) {
  if (rc != 0 || netname.empty()) return;
  std::string name = strdequote(netname);
  strwipe(name);
  if (name.empty() || name == "." || name == "..") return;
  std::string final_path = std::string(st.inbound_dir) + "/" + name;
  struct stat fs;
  if (final_path.size() > MAXPATHLEN_K - 2 || stat(final_path.c_str(), &fs) == 0) return;
  fuzz::finding("`%s' arrived whole but was not taken, though `%s' is free", netname.c_str(),
                final_path.c_str());
}

void check_state(const session_state& st, char op, const file_state before[N_LISTED], long flo_size) {
  if (st.gets_pending < 0) fuzz::finding("gets_pending went below 0");
  if (st.rx_file.fp && !st.rx_file.netname[0]) fuzz::finding("receiving a file without a name");
  if (st.tx_file.fp && !st.tx_file.netname[0]) fuzz::finding("sending a file without a name");
  if (op != 'O' && op != 'K') {
    for (int i = 0; i < N_LISTED; ++i) {
      file_state now = look(listed[i]);
      if (before[i].exists && (!now.exists || now.size < before[i].size))
        fuzz::finding("%s deleted or cut by `%c', not by a confirmation", listed[i], op);
    }
  }
  struct stat fs;
  if (stat(flo_path.c_str(), &fs) == 0 && static_cast<long>(fs.st_size) != flo_size)
    fuzz::finding("the flow file changed its length (%ld, was %ld)", static_cast<long>(fs.st_size), flo_size);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::init(argc, argv, "filecmds", fuzz::policy{fuzz::outside::finding, fuzz::outside::finding, command_ok, fuzz::received_rename});
  flo_path = fuzz::in_root("out/fidonet/139c0002.flo");
  fixtures();
  fuzz::load_config("sysname s\nsysop s\nlocation l\nnodeinfo n\n"
                    "domain fidonet " + fuzz::in_root("out/fidonet") + " 2\n"
                    "address 2:5020/1@fidonet\n"
                    "inbound " + fuzz::in_root("in/secure") + "\n"
                    "inbound-nonsecure " + fuzz::in_root("in/insecure") + "\n"
                    "node 2:5020/2@fidonet - secret\n"
                    "skipmask *.bad\n"
                    "ftrans /virtual/ " + fuzz::in_root("files/") + "\n"
                    "flag " + fuzz::in_root("flags/pkt") + " *.pkt\n"
                    "flag !" + fuzz::in_root("flags/tic") + " *.tic\n"
                    "exec \"echo *F *N *H *A0 *A9 *a *L *P\" *.txt\n"
                    "exec \"!proc *S\" *.req\n");
  parse_ftnaddress("2:5020/2@fidonet", &remote);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const unsigned mode = data[0];
  fuzz::wipe(fuzz::root());
  fixtures();
  struct stat fs;
  const long flo_size = stat(flo_path.c_str(), &fs) == 0 ? static_cast<long>(fs.st_size) : -1;

  const std::vector<int> fds = fuzz::open_fds();
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) fuzz::finding("socketpair failed");
  {
    fuzz::target_scope scope;
    session_state st;
    init_protocol(&st, sv[0], nullptr);
    st.peer_host = (mode & 8) ? "bad host;" : "peer.example";
    st.remote_akas.push_back(remote);
    st.n_locked_akas = 1;
    st.remote_listed = 1;
    st.login_state = (mode & 4) ? login_result::secure : login_result::non_secure;
    st.phase = session_phase::transfer;
    st.nd_bits = (mode & 1) ? (ND_OURS | ND_REMOTE) : 0;
    st.nr_state = (mode & 3) ? nr_status::on : nr_status::off; // ND implies NR
    st.inbound_dir = select_inbound(&remote, st.login_state);
    q_scan_addrs(st.queue, st.remote_akas.data(), st.n_locked_akas);

    size_t pos = 1;
    while (pos < size) {
      size_t end = pos;
      while (end < size && data[end] != '\n') ++end;
      char op = static_cast<char>(data[pos]);
      std::string text(reinterpret_cast<const char*>(data) + pos + 1, end - pos - (end > pos ? 1 : 0));
      pos = end + 1;
      if (op != 'D') text = text.c_str(); // a command's text ends at a NUL, as in a frame
      file_state before[N_LISTED];
      for (int i = 0; i < N_LISTED; ++i) before[i] = look(listed[i]);
      const bool nd = st.nd_bits == (ND_OURS | ND_REMOTE);
      const std::string receiving = st.rx_file.fp ? st.rx_file.netname : "";
      const std::string held = st.nd_rx_file ? st.nd_rx_file->file().netname : "";
      int rc = step(&st, op, text, sv[1]);
      check_state(st, op, before, flo_size);
      if (!nd && (op == 'D' || op == 'Z')) check_finished(st, receiving, rc);
      if (nd && (op == 'E' || (op == 'F' && words(text) >= 4))) check_finished(st, held, rc);
      if (!rc) break;
    }
    deinit_protocol(&st);
  }
  close(sv[0]);
  close(sv[1]);
  fuzz::check_fds(fds);
  return 0;
}
