// fuzz_inflate - the frame reader in compression mode: data frames, compressed or not,
// of a file being received
//
// Input: byte 0 chooses: bit 0 the cipher runs; bits 1-2 how the body of a frame marked
// compressed is made: 0 as given (mostly damaged streams), 1 the given bytes deflated, 2
// the given bytes repeated as often as their first byte says and then deflated (streams
// that reach and pass the 64 KiB bound), 3 deflated and then one byte of the stream
// damaged (at the place the last byte says); bits 3-7 the size of the pieces the bytes
// arrive in (0: each frame whole). The rest is a sequence of data frames, each a header
// (bit 15 ignored: every frame here is data; bit 14 the compressed mark, bits 13-0 the
// length) and its body.
//
// The session is logged in, in compression mode, with a file of 1 GiB being received.
// A model inflates every compressed body on its own (one whole stream, at most 64 KiB):
// the file must hold exactly the bytes of the frames up to the first body the model
// refuses, and at that body the session must end with an M_ERR queued; every recv_block
// call must make progress.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "protocol/crypt.hpp"
#include "protocol/protocol.hpp"
#include "support.hpp"

namespace {

using bytes = std::vector<unsigned char>;

constexpr size_t BOUND = 65536;
constexpr size_t MAX_BODY = 0x3fff;

int pending_bytes(int fd) {
  int n = 0;
  if (ioctl(fd, FIONREAD, &n) != 0) return 0;
  return n;
}

// model_inflate - the bytes of one whole stream of at most BOUND bytes, or false.
bool model_inflate(const bytes& body, bytes* out) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) fuzz::finding("inflateInit failed");
  out->assign(BOUND + 1, 0);
  zs.next_in = const_cast<unsigned char*>(body.data());
  zs.avail_in = static_cast<uInt>(body.size());
  zs.next_out = out->data();
  zs.avail_out = static_cast<uInt>(out->size());
  int rc = inflate(&zs, Z_FINISH);
  size_t n = out->size() - zs.avail_out;
  bool ok = rc == Z_STREAM_END && zs.avail_in == 0 && n <= BOUND;
  inflateEnd(&zs);
  out->resize(ok ? n : 0);
  return ok;
}

// made_body - the body of a frame marked compressed, as the mode says.
bytes made_body(unsigned how, const bytes& given) {
  if (how == 0 || given.empty()) return given;
  bytes plain = given;
  if (how == 2) {
    for (unsigned i = 1; i < given[0]; ++i) plain.insert(plain.end(), given.begin(), given.end());
  }
  bytes z(compressBound(plain.size()));
  uLongf n = z.size();
  if (compress2(z.data(), &n, plain.data(), plain.size(), 6) != Z_OK) return given;
  z.resize(n);
  if (how == 3) z[given.back() % z.size()] ^= 0x5a;
  return z.size() <= MAX_BODY ? z : given;
}

// file_bytes - what the session wrote to its file.
bytes file_bytes(FILE* f) {
  fflush(f);
  bytes out;
  rewind(f);
  unsigned char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
  return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::init(argc, argv, "inflate", fuzz::policy{});
  for (const char* d : {"out", "in", "in-nonsecure"}) fuzz::make_dir(fuzz::in_root(d));
  fuzz::load_config("sysname s\nsysop s\nlocation l\nnodeinfo n\n"
                    "domain fidonet " + fuzz::in_root("out/fidonet") + " 2\n"
                    "address 2:5020/1@fidonet\n"
                    "inbound " + fuzz::in_root("in") + "\n"
                    "inbound-nonsecure " + fuzz::in_root("in-nonsecure") + "\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const unsigned mode = data[0];
  const bool cipher = mode & 1;
  const unsigned how = (mode >> 1) & 3;
  const size_t piece = mode >> 3;

  const std::vector<int> fds = fuzz::open_fds();
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) fuzz::finding("socketpair failed");
  int big = 1 << 20;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  const int peer = sv[1];
  FILE* rx = tmpfile();
  if (!rx) fuzz::finding("tmpfile failed");
  {
    fuzz::target_scope scope;
    session_state st;
    init_protocol(&st, sv[0], nullptr);
    st.phase = session_phase::transfer;
    st.compress_bits = COMPRESS_OURS | COMPRESS_REMOTE | COMPRESS_ON;
    st.rx_file.fp.reset(rx);
    st.rx_file.netname = "f.txt";
    st.rx_file.size = 1L << 30;
    crypt_keys peer_tx{}, peer_rx{};
    if (cipher) {
      key_session(st.tx_keys, st.rx_keys, "fuzz", false);
      key_session(peer_tx, peer_rx, "fuzz", true);
      st.crypt_bits = CRYPT_ON;
    }

    bytes want; // what the file must hold
    bool refused = false, alive = true;
    size_t pos = 1;
    while (alive && pos < size) {
      unsigned hdr = pos + 1 < size ? (data[pos] << 8 | data[pos + 1]) : 0;
      pos += 2;
      bool compressed = hdr & 0x4000;
      size_t len = std::min<size_t>(hdr & MAX_BODY, pos < size ? size - pos : 0);
      bytes body(data + std::min(pos, size), data + std::min(pos + len, size));
      pos += len;
      if (compressed) body = made_body(how, body);

      bytes plain;
      if (!compressed) {
        plain = body;
      } else if (!model_inflate(body, &plain)) {
        refused = true;
      }
      bytes frame(2);
      frame[0] = static_cast<unsigned char>((compressed ? 0x40 : 0) | body.size() >> 8);
      frame[1] = static_cast<unsigned char>(body.size() & 0xff);
      frame.insert(frame.end(), body.begin(), body.end());
      if (cipher) encrypt_buf(frame.data(), frame.size(), peer_tx);

      size_t off = 0;
      while (alive && off < frame.size()) {
        size_t n = piece ? std::min(piece, frame.size() - off) : frame.size() - off;
        if (send(peer, frame.data() + off, n, MSG_DONTWAIT | MSG_NOSIGNAL) !=
            static_cast<ssize_t>(n))
          fuzz::finding("the socket pair took less than a frame");
        off += n;
        size_t calls = 0;
        while (alive && (pending_bytes(st.sock) > 0 || input_buffered(&st))) {
          if (++calls > n + 2) fuzz::finding("recv_block makes no progress");
          alive = recv_block(&st) != 0;
        }
      }
      if (refused && alive) fuzz::finding("a compressed body the model refuses was taken");
      if (!alive && !refused) fuzz::finding("the session ended on a frame the model takes");
      if (!refused) want.insert(want.end(), plain.begin(), plain.end());
    }
    if (refused) {
      bool err = false;
      for (const queued_cmd& c : st.writer.queued_frames()) {
        bytes b = c.bytes;
        if (cipher) decrypt_buf(b.data(), b.size() - 1, peer_rx);
        err = err || b[2] == M_ERR;
      }
      if (!err) fuzz::finding("a refused compressed frame without M_ERR");
    }
    if (st.rx_file.pos != static_cast<long>(want.size()))
      fuzz::finding("the file counts %ld bytes, the frames carried %zu", st.rx_file.pos,
                    want.size());
    if (file_bytes(rx) != want) fuzz::finding("the file holds other bytes than the frames");
    st.rx_file = tfile{}; // closes rx: nothing of it is to be kept
    deinit_protocol(&st);
  }
  close(sv[0]);
  close(sv[1]);
  fuzz::check_fds(fds);
  return 0;
}
