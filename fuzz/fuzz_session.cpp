// fuzz_session - a whole session (protocol(): banner, loop, batches, end) against a remote
// whose every byte is the input
//
// Input: byte 0 chooses the session: bit 0 this side calls 2:5020/2 (else it answers), bit
// 1 on the answering side a CRAM-MD5 challenge in the banner, on the calling side the node
// called is 2:5020/4 (CRAM-MD5 required, cipher wanted). The rest is what the remote
// sends, in plain text; it is all there, followed by the remote closing its side, before
// the session starts. The session runs on a TCP connection over 127.0.0.1 with a queue
// for the remote (a flow file listing files to delete, truncate and keep, and a packet,
// all with the time 1000000000), with `timeout 2'.
//
// Findings beyond the sanitizers: the session waiting for its idle timeout (logged as
// "timeout!") after the remote's close; a queued file deleted, cut, or its flow file changed in length, although the
// remote never sent M_GOT; a received file moved anywhere but to a final name of its
// inbound; anything outside the sandbox; a process started.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/ftnnode.hpp"
#include "config/settings.hpp"
#include "outbound/bsy.hpp"
#include "protocol/protocol.hpp"
#include "support.hpp"
#include "util/tools.hpp"

namespace {

constexpr int BUFFER = 1 << 20; // both ends hold a whole session without blocking
constexpr int IDLE = 2;         // the session's `timeout'
constexpr time_t FIXED_MTIME = 1000000000;

int listener = -1;
sockaddr_in listen_addr{};
node_info* plain_node = nullptr;
node_info* crypt_node = nullptr;
const char* const queued[] = {"files/del.txt", "files/trunc.txt", "files/keep.txt",
                              "out/fidonet/139c0002.out"};

void fixtures() {
  for (const char* d : {"out", "out/fidonet", "in", "in/secure", "in/insecure", "files"})
    fuzz::make_dir(fuzz::in_root(d));
  fuzz::write_file(fuzz::in_root("files/del.txt"), std::string(6000, 'd'));
  fuzz::write_file(fuzz::in_root("files/trunc.txt"), "truncate me");
  fuzz::write_file(fuzz::in_root("files/keep.txt"), "keep");
  fuzz::write_file(fuzz::in_root("out/fidonet/139c0002.flo"),
                   "^" + fuzz::in_root("files/del.txt") + "\n#" + fuzz::in_root("files/trunc.txt") +
                       "\n" + fuzz::in_root("files/keep.txt") + "\n");
  fuzz::write_file(fuzz::in_root("out/fidonet/139c0002.out"), "packet for 2:5020/2");
  // a known time, so that an input can confirm the files by name, size and time
  for (const char* f : queued) {
    struct utimbuf t = {FIXED_MTIME, FIXED_MTIME};
    utime(fuzz::in_root(f).c_str(), &t);
  }
}

// logged - a record of the log whose whole message is text. The message starts after the
// "[pid] " of the record, so a remote's words inside another message never count.
bool logged(const std::string& path, const char* text) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return false;
  char line[4096];
  bool found = false;
  const size_t len = strlen(text);
  while (!found && fgets(line, sizeof line, f)) {
    const char* msg = strstr(line, "] ");
    found = msg && strncmp(msg + 2, text, len) == 0 && strcmp(msg + 2 + len, "\n") == 0;
  }
  fclose(f);
  return found;
}

long size_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// has_got - does the remote's plain byte stream hold an M_GOT frame?
bool has_got(const uint8_t* p, size_t n) {
  size_t pos = 0;
  while (pos + 2 <= n) {
    bool cmd = p[pos] & 0x80;
    size_t len = static_cast<size_t>((p[pos] & 0x7f) << 8 | p[pos + 1]);
    if (cmd && len > 0 && pos + 2 < n && p[pos + 2] == M_GOT) return true;
    pos += 2 + len;
  }
  return false;
}

// close_now - close without leaving the port in TIME_WAIT (a run makes many connections).
void close_now(int fd) {
  struct linger l = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

void big_buffers(int fd) {
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &BUFFER, sizeof BUFFER);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &BUFFER, sizeof BUFFER);
}

// connect_peer - the remote's end, connected to the listener. The fuzzer's timer signal
// may cut a blocking connect short, so the connection is awaited without blocking.
int connect_peer() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) fuzz::finding("no socket for the remote: %s", strerror(errno));
  big_buffers(fd);
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&listen_addr), sizeof listen_addr) != 0 &&
      errno != EINPROGRESS && errno != EINTR)
    fuzz::finding("cannot connect to the loopback listener: %s", strerror(errno));
  pollfd p{fd, POLLOUT, 0};
  while (poll(&p, 1, 10000) < 0 && errno == EINTR) {
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0 || !(p.revents & POLLOUT))
    fuzz::finding("cannot connect to the loopback listener: %s", strerror(err));
  fcntl(fd, F_SETFL, flags);
  return fd;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::init(argc, argv, "session", fuzz::policy{fuzz::outside::finding, fuzz::outside::finding, nullptr,
                                     fuzz::received_rename});
  fixtures();
  fuzz::load_config("sysname s\nsysop s\nlocation l\nnodeinfo n\n"
                    "domain fidonet " + fuzz::in_root("out/fidonet") + " 2\n"
                    "address 2:5020/1@fidonet\n"
                    "inbound " + fuzz::in_root("in/secure") + "\n"
                    "inbound-nonsecure " + fuzz::in_root("in/insecure") + "\n"
                    "timeout " + std::to_string(IDLE) + "\n"
                    "node 2:5020/2@fidonet 127.0.0.1 secret - - - -nr\n"
                    "node 2:5020/3@fidonet localhost - - - - -nd -ip\n"
                    "node 2:5020/4@fidonet - crypto - - - -md -crypt\n"
                    "skipmask *.bad\n"
                    "hold-skipped 60\n");
  ftnaddress a;
  parse_ftnaddress("2:5020/2@fidonet", &a);
  plain_node = get_node_info(&a);
  parse_ftnaddress("2:5020/4@fidonet", &a);
  crypt_node = get_node_info(&a);
  if (!plain_node || !crypt_node) fuzz::finding("fixture nodes missing");

  listener = socket(AF_INET, SOCK_STREAM, 0);
  big_buffers(listener);
  listen_addr.sin_family = AF_INET;
  listen_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof listen_addr;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&listen_addr), sizeof listen_addr) != 0 ||
      listen(listener, 4) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&listen_addr), &len) != 0)
    fuzz::finding("no loopback listener");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > BUFFER / 4) return 0;
  const unsigned mode = data[0];
  node_info* node = (mode & 1) ? ((mode & 2) ? crypt_node : plain_node) : nullptr;

  fuzz::wipe(fuzz::root());
  fixtures();
  const std::string flo = fuzz::in_root("out/fidonet/139c0002.flo");
  const long flo_size = size_of(flo);
  long sizes[4];
  for (int i = 0; i < 4; ++i) sizes[i] = size_of(fuzz::in_root(queued[i]));

  const std::vector<int> fds = fuzz::open_fds();
  int peer = connect_peer();
  int sock;
  while ((sock = accept(listener, nullptr, nullptr)) < 0 && errno == EINTR) {
  }
  if (sock < 0) fuzz::finding("accept failed: %s", strerror(errno));
  size_t off = 1;
  while (off < size) {
    ssize_t n = send(peer, data + off, size - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fuzz::finding("the remote's bytes did not fit the connection");
    off += static_cast<size_t>(n);
  }
  shutdown(peer, SHUT_WR);

  // the session's errors go to a log file in the sandbox, where its idle timeout shows
  const std::string log = fuzz::in_root("errors.log");
  strnzcpy(logpath, log.c_str(), sizeof logpath);
  loglevel = 1;
  {
    fuzz::target_scope scope;
    no_MD5 = !node && !(mode & 2);
    protocol(sock, node);
  }
  logpath[0] = '\0';
  log_reset_state(); // the log keeps its file open between records
  close_now(sock);
  close_now(peer);
  bsy_remove_all();
  fuzz::check_fds(fds);
  if (logged(log, "timeout!")) fuzz::finding("the session waited for its idle timeout after the remote had closed");

  if (!has_got(data + 1, size - 1)) {
    for (int i = 0; i < 4; ++i) {
      long now = size_of(fuzz::in_root(queued[i]));
      if (now < sizes[i]) fuzz::finding("%s deleted or cut without an M_GOT", queued[i]);
    }
    if (size_of(flo) != flo_size) fuzz::finding("the flow file changed its length without an M_GOT");
  }
  return 0;
}
