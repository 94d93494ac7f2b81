// fuzz_frames - the frame reader and every command handler behind it, fed by a remote
//
// Input: byte 0 chooses the session: bit 0 the cipher runs from the first byte, bit 1
// this is the calling side (of node 2:5020/2 or, with bit 2, of 2:5020/4, which wants
// CRAM-MD5 and the cipher); on the answering side bit 2 makes the banner offer a CRAM-MD5
// challenge (it is slow to make, so most inputs go without); bits 3-7 the size of the
// pieces the bytes arrive in (0: each frame whole). The rest is the byte stream of the remote, in plain text: the harness
// cuts it into frames by their headers and enciphers each frame with the remote's keys
// whenever the session's cipher is on at that frame, so the fuzzer steers the plain
// frames the session deciphers, also after a login switched the cipher on.
//
// The session runs on one end of a socket pair with a configured system, outbound and
// inbounds in the sandbox; its output is drained from the other end. Every recv_block
// call must make progress, the session must end when the remote closes, a received file
// may only be moved out of its temporary pair to a name in its inbound that is not shaped
// like a pair's, and nothing may touch a file outside the sandbox or start a process.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "config/ftnnode.hpp"
#include "config/settings.hpp"
#include "outbound/bsy.hpp"
#include "protocol/crypt.hpp"
#include "protocol/protocol.hpp"
#include "support.hpp"

namespace {

node_info* plain_node = nullptr;
node_info* crypt_node = nullptr;

int pending_bytes(int fd) {
  int n = 0;
  if (ioctl(fd, FIONREAD, &n) != 0) return 0;
  return n;
}

void drain(int fd) {
  static unsigned char sink[65536];
  while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
}

// flush - let the session send what it queued; the peer end swallows it.
bool flush(session_state* st, int peer) {
  for (int i = 0; i < 64 && (st->writer.queued() || st->writer.pending()); ++i) {
    if (!send_block(st)) return false;
    drain(peer);
  }
  return true;
}

// feed - n bytes to the session in pieces of `piece' (0: at once), each consumed before
// the next; false when the session ended.
bool feed(session_state* st, int peer, const unsigned char* p, size_t n, size_t piece) {
  size_t off = 0;
  while (off < n) {
    size_t len = piece ? std::min(piece, n - off) : n - off;
    if (send(peer, p + off, len, MSG_DONTWAIT | MSG_NOSIGNAL) != static_cast<ssize_t>(len))
      fuzz::finding("the socket pair took less than a frame");
    off += len;
    size_t calls = 0;
    while (pending_bytes(st->sock) > 0) {
      if (++calls > len + 2) fuzz::finding("recv_block makes no progress");
      if (!recv_block(st)) return false;
    }
    if (!flush(st, peer)) return false;
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::init(argc, argv, "frames", fuzz::policy{fuzz::outside::finding, fuzz::outside::finding, nullptr, fuzz::received_rename});
  for (const char* d : {"out", "in", "in/secure", "in/insecure"}) fuzz::make_dir(fuzz::in_root(d));
  fuzz::load_config("sysname s\nsysop s\nlocation l\nnodeinfo n\n"
                    "domain fidonet " + fuzz::in_root("out/fidonet") + " 2\n"
                    "address 2:5020/1@fidonet\n"
                    "inbound " + fuzz::in_root("in/secure") + "\n"
                    "inbound-nonsecure " + fuzz::in_root("in/insecure") + "\n"
                    "node 2:5020/2@fidonet - secret\n"
                    "node 2:5020/3@fidonet - - - - - -nd\n"
                    "node 2:5020/4@fidonet - crypto - - - -md -crypt\n"
                    "skipmask *.bad\n");
  ftnaddress a;
  parse_ftnaddress("2:5020/2@fidonet", &a);
  plain_node = get_node_info(&a);
  parse_ftnaddress("2:5020/4@fidonet", &a);
  crypt_node = get_node_info(&a);
  if (!plain_node || !crypt_node) fuzz::finding("fixture nodes missing");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const unsigned mode = data[0];
  const bool cipher_now = mode & 1;
  node_info* node = (mode & 2) ? ((mode & 4) ? crypt_node : plain_node) : nullptr;
  const size_t piece = mode >> 3;

  const std::vector<int> fds = fuzz::open_fds();
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) fuzz::finding("socketpair failed");
  const int peer = sv[1];
  {
    fuzz::target_scope scope;
    session_state st;
    no_MD5 = !node && !(mode & 4);
    init_protocol(&st, sv[0], node);
    st.peer_host = "localhost";
    crypt_keys peer_tx{}, peer_rx{};
    bool peer_keyed = false;
    if (cipher_now) {
      key_session(st.tx_keys, st.rx_keys, "fuzz", node != nullptr);
      key_session(peer_tx, peer_rx, "fuzz", node == nullptr);
      st.crypt_bits = CRYPT_ON;
      peer_keyed = true;
    }
    banner(&st);
    bool alive = flush(&st, peer);

    std::vector<unsigned char> frame;
    size_t pos = 1;
    while (alive && pos < size) {
      size_t len = 2;
      if (pos + 1 < size) len += static_cast<size_t>((data[pos] & 0x7f) << 8 | data[pos + 1]);
      len = std::min(len, size - pos);
      frame.assign(data + pos, data + pos + len);
      pos += len;
      if (st.crypt_bits == CRYPT_ON) {
        if (!peer_keyed) {
          // a login just switched it on: the remote keys with the session's password
          const char* pwd = node ? node->password : st.session_pwd;
          key_session(peer_tx, peer_rx, pwd, node == nullptr);
          peer_keyed = true;
        }
        encrypt_buf(frame.data(), frame.size(), peer_tx);
      }
      alive = feed(&st, peer, frame.data(), frame.size(), piece);
    }
    if (alive) {
      // the remote hangs up: the session has to notice
      shutdown(peer, SHUT_WR);
      int calls = 0;
      while (recv_block(&st)) {
        if (++calls > 4) fuzz::finding("the session does not end when the remote closes");
      }
      if (!st.net_error) fuzz::finding("a closed connection without net_error");
    }
    deinit_protocol(&st);
  }
  close(sv[0]);
  close(sv[1]);
  bsy_remove_all();
  fuzz::wipe(fuzz::in_root("out"));
  fuzz::wipe(fuzz::in_root("in/secure"));
  fuzz::wipe(fuzz::in_root("in/insecure"));
  fuzz::check_fds(fds);
  return 0;
}
