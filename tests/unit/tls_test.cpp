// tls_test.cpp - TLS contexts, the stepped handshake, reads and writes that wait, pins.
//
// Both ends run in this thread on a socketpair, each step driven by poll. The
// certificates are made here, with the library, into a temporary directory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "net/tls.hpp"
#include "testdir.hpp"

namespace {

// make_cert - a self-signed certificate for CN/SAN name (and 127.0.0.1), and its key.
void make_cert(const std::string& cert_path, const std::string& key_path,
               const char* name = "kestd.example") {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  ASSERT_NE(key, nullptr);
  X509* x = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, the version that may carry the
  // extensions added below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(time(nullptr)));
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* n = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  // Issuer equal to subject, together with a signature by its own key, makes the certificate
  // self-signed. PinsAndVerification looks for that word in the reason given for an untrusted
  // peer.
  X509_set_issuer_name(x, n);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  // Both a name and an address go in, because PinsAndVerification verifies once against
  // kestd.example and once against 127.0.0.1.
  std::string san = std::string("DNS:") + name + ",IP:127.0.0.1";
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, san.c_str()},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    ASSERT_NE(ext, nullptr);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the fields and extensions set above; changing
  // one afterwards would invalidate it.
  ASSERT_GT(X509_sign(x, key, EVP_sha256()), 0);
  FILE* f = fopen(cert_path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_X509(f, x);
  fclose(f);
  f = fopen(key_path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  X509_free(x);
  EVP_PKEY_free(key);
}

// Pair - two connected non-blocking sockets with small buffers, so writes must wait.
struct Pair {
  // -1 marks an end that is not open. A test that closes an end itself has to store -1 here, or
  // the destructor would close that number again, by then perhaps another descriptor.
  int fd[2] = {-1, -1};
  Pair() {
    socketpair(AF_UNIX, SOCK_STREAM, 0, fd);
    for (int s : fd) {
      int size = 16 * 1024;
      setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      // Without O_NONBLOCK the single thread would sleep inside one end while the other, which has
      // to answer, gets no turn.
      fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    }
  }
  ~Pair() {
    for (int s : fd)
      if (s >= 0) close(s);
  }
};

// handshake_both - step both ends until each is done or failed; {server rc, client rc}.
std::pair<int, int> handshake_both(TlsConn& server, TlsConn& client, const Pair& p) {
  int rs = 0, rc = 0;
  for (int rounds = 0; rounds < 200 && (rs == 0 || rc == 0); ++rounds) {
    if (rs == 0) rs = server.handshake_step();
    if (rc == 0) rc = client.handshake_step();
    // A failure at one end stops both, so the other may still be at 0. Callers can rely on both
    // results only when the handshake succeeds.
    if (rs < 0 || rc < 0 || (rs > 0 && rc > 0)) break;
    // A step may need to read or to write, so the wanted events are fetched anew in each round.
    // The 200 rounds and the one second wait bound a handshake that makes no progress.
    pollfd pfd[2] = {{p.fd[0], server.wanted_events(), 0}, {p.fd[1], client.wanted_events(), 0}};
    poll(pfd, 2, 1000);
  }
  return {rs, rc};
}

// Tests make contexts from the certificate and key that SetUp writes, put a TlsConn on an end of a
// Pair and usually step both ends through handshake_both. dir is declared before cert and key
// because their initialisers use it.
class TlsTest : public ::testing::Test {
protected:
  void SetUp() override { make_cert(cert, key); }

  TlsContext server_ctx(const char* ciphers = nullptr) {
    std::string why;
    TlsContext c = TlsContext::server(cert.c_str(), key.c_str(), ciphers, &why);
    EXPECT_TRUE(c) << why;
    return c;
  }
  TlsContext client_ctx(bool verify = false) {
    std::string why;
    TlsContext c = TlsContext::client(nullptr, verify, &why);
    EXPECT_TRUE(c) << why;
    return c;
  }

  TestDir dir;
  std::string cert = dir / "cert.pem";
  std::string key = dir / "key.pem";
};

TEST_F(TlsTest, UnusableFilesAndCiphersNameTheSettingAndTheReason) {
  std::string other_cert = dir / "other.pem", other_key = dir / "other.key";
  make_cert(other_cert, other_key);
  std::string junk = dir.write("junk.pem", "not a certificate\n");
  std::string missing = dir / "missing.pem";
  struct Case {
    std::string cert, key;
    const char* ciphers;
    std::string expect; // the start of the reason
  } cases[] = {
      {missing, key, nullptr, "tls-cert " + missing + ": "},
      {junk, key, nullptr, "tls-cert " + junk + ": "},
      {cert, missing, nullptr, "tls-key " + missing + ": "},
      {cert, junk, nullptr, "tls-key " + junk + ": "},
      {cert, other_key, nullptr, "tls-key " + other_key + ": key values mismatch"},
      {cert, key, "NO-SUCH-CIPHER", "tls-ciphers NO-SUCH-CIPHER: "},
      {cert, key, "TLS_NO_SUCH_SUITE", "tls-ciphers TLS_NO_SUCH_SUITE: "},
  };
  for (const Case& c : cases) {
    std::string why;
    TlsContext ctx = TlsContext::server(c.cert.c_str(), c.key.c_str(), c.ciphers, &why);
    EXPECT_FALSE(ctx) << c.expect;
    // rfind at position 0 tests the start. A prefix ending in a colon and a blank would leave that
    // blank as the last character if no reason followed, which the next check catches.
    EXPECT_EQ(why.rfind(c.expect, 0), 0u) << why;
    EXPECT_NE(why.back(), ' ') << "no reason given: " << why;
  }
}

TEST_F(TlsTest, HandshakeThenLargeStreamsBothWaysThroughWaitingSockets) {
  TlsContext sctx = server_ctx(), cctx = client_ctx();
  Pair p;
  TlsConn server(sctx, p.fd[0], true), client(cctx, p.fd[1], false, "kestd.example");
  ASSERT_EQ(handshake_both(server, client, p), std::make_pair(1, 1))
      << server.why() << " / " << client.why();
  EXPECT_EQ(server.describe().rfind("TLS 1.3, TLS_", 0), 0u) << server.describe();
  EXPECT_EQ(client.describe(), server.describe());

  // 1 MiB each way, written in frame-sized pieces, read into a 64 KiB buffer; a side
  // waits for its socket only when the layer has nothing pending.
  std::vector<unsigned char> out[2], in[2];
  for (int i = 0; i < 2; ++i) {
    out[i].resize(1 << 20);
    // The bytes depend on direction and position. j * 7 repeats every 256 bytes while j >> 11
    // changes every 2 KiB, so lost, doubled or swapped pieces show up in the final comparison.
    for (size_t j = 0; j < out[i].size(); ++j)
      out[i][j] = static_cast<unsigned char>((j * 7 + i * 13) ^ (j >> 11));
  }
  TlsConn* conn[2] = {&server, &client};
  size_t sent[2] = {0, 0};
  int would_block = 0, rounds = 0;
  std::vector<unsigned char> buf(65536);
  while ((in[0].size() < out[1].size() || in[1].size() < out[0].size()) && rounds++ < 100000) {
    pollfd pfd[2];
    for (int i = 0; i < 2; ++i) {
      while (sent[i] < out[i].size()) {
        size_t n = std::min<size_t>(out[i].size() - sent[i], 32770);
        ssize_t w = conn[i]->write(out[i].data() + sent[i], n);
        if (w <= 0) {
          // sent[i] is unchanged after EAGAIN, so the next round calls write with the same data
          // and length, as OpenSSL by default requires of a retried write.
          ASSERT_EQ(errno, EAGAIN) << conn[i]->why();
          ++would_block;
          break;
        }
        sent[i] += static_cast<size_t>(w);
      }
      // Bytes the layer has already taken from the socket do not make it readable again, so
      // reading goes on while pending() says so. Otherwise poll could sleep on data that is
      // already here.
      do {
        ssize_t r = conn[i]->read(buf.data(), buf.size());
        if (r > 0) {
          in[i].insert(in[i].end(), buf.begin(), buf.begin() + r);
        } else {
          ASSERT_TRUE(r < 0 && errno == EAGAIN) << r << " " << conn[i]->why();
        }
      } while (conn[i]->pending());
      // Reading is always of interest, writing only while bytes remain. Asking for write events
      // with nothing to send would make poll return at once whenever the socket has room.
      short ev = conn[i]->read_wants();
      if (sent[i] < out[i].size()) ev |= conn[i]->write_wants();
      pfd[i] = {p.fd[i], ev, 0};
    }
    // Checked before poll, because with everything delivered no event may come and poll would use
    // up its full second.
    if (in[0].size() == out[1].size() && in[1].size() == out[0].size()) break;
    poll(pfd, 2, 1000);
  }
  EXPECT_EQ(in[0], out[1]);
  EXPECT_EQ(in[1], out[0]);
  EXPECT_GT(would_block, 0); // the small socket buffers did make writes wait

  // A close_notify and a plain hang-up both read as the end of the stream.
  client.shutdown();
  pollfd pfd{p.fd[0], POLLIN, 0};
  poll(&pfd, 1, 1000);
  EXPECT_EQ(server.read(buf.data(), buf.size()), 0);
}

TEST_F(TlsTest, AWriteTakesAsManyRecordsAsTheSocketHasRoomFor) {
  // Records of 16 KiB at most: one write hands over several while the socket takes them,
  // and the bytes arrive as written.
  TlsContext sctx = server_ctx(), cctx = client_ctx();
  Pair p;
  for (int s : p.fd) {
    int size = 1 << 20;
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  TlsConn server(sctx, p.fd[0], true), client(cctx, p.fd[1], false);
  ASSERT_EQ(handshake_both(server, client, p), std::make_pair(1, 1));
  // 65540 is four records of 16384 bytes plus 4, so one write must produce at least five. It also
  // exceeds the read buffer below by 4, so the receiver needs more than one read.
  std::vector<unsigned char> out(65540), in;
  for (size_t j = 0; j < out.size(); ++j) out[j] = static_cast<unsigned char>(j * 5 + (j >> 9));
  ASSERT_EQ(client.write(out.data(), out.size()), static_cast<ssize_t>(out.size()));
  std::vector<unsigned char> buf(65536);
  for (int i = 0; i < 100 && in.size() < out.size(); ++i) {
    ssize_t r = server.read(buf.data(), buf.size());
    if (r > 0) {
      in.insert(in.end(), buf.begin(), buf.begin() + r);
      continue;
    }
    ASSERT_TRUE(r < 0 && errno == EAGAIN) << server.why();
    pollfd pfd{p.fd[0], POLLIN, 0};
    poll(&pfd, 1, 1000);
  }
  EXPECT_EQ(in, out);
}

TEST_F(TlsTest, TheEndOfTheConnectionReadsAsACloseAfterTheLastData) {
  // A hang-up without goodbye, and a goodbye on a connection the remote keeps open:
  // there the socket never becomes readable again, so the close must be found without
  // waiting for it.
  for (bool goodbye : {false, true}) {
    TlsContext sctx = server_ctx(), cctx = client_ctx();
    Pair p;
    TlsConn server(sctx, p.fd[0], true), client(cctx, p.fd[1], false);
    ASSERT_EQ(handshake_both(server, client, p), std::make_pair(1, 1));
    ASSERT_EQ(client.write("abc", 3), 3);
    if (goodbye) {
      client.shutdown();
    } else {
      close(p.fd[1]);
      p.fd[1] = -1;
    }
    pollfd pfd{p.fd[0], POLLIN, 0};
    // This is the only wait in the round: the data and then the end of the stream must both be
    // read without another poll.
    ASSERT_EQ(poll(&pfd, 1, 1000), 1);
    char buf[16];
    EXPECT_EQ(server.read(buf, sizeof buf), 3) << goodbye;
    if (goodbye) {
      // After a hang-up the socket itself stays readable, but after a goodbye pending() has to
      // tell the caller that another read is worth making.
      EXPECT_TRUE(server.pending());
    }
    EXPECT_EQ(server.read(buf, sizeof buf), 0) << goodbye;
  }
}

TEST_F(TlsTest, PinsAndVerification) {
  TlsContext sctx = server_ctx();
  // the peer's digests as the command line tools print them are what a pin names
  std::string spki, certd;
  {
    Pair p;
    TlsContext cctx = client_ctx();
    TlsConn server(sctx, p.fd[0], true), client(cctx, p.fd[1], false);
    ASSERT_EQ(handshake_both(server, client, p), std::make_pair(1, 1));
    ASSERT_TRUE(client.peer_pins(&spki, &certd));
    EXPECT_EQ(spki.size(), 64u);
    EXPECT_NE(spki, certd);
    std::string a, b;
    EXPECT_FALSE(server.peer_pins(&a, &b)); // no certificate is asked of a caller
  }
  std::string wrong = spki;
  // One changed digit keeps the pin well formed and of the right length, so it is refused for its
  // value alone.
  wrong[0] = wrong[0] == '0' ? '1' : '0';

  // A matching pin is enough even with verify on and an untrusted certificate. Without a pin,
  // verify needs both a trusted certificate and a fitting name or address.
  struct Case {
    const char* what;
    bool verify;
    const char* host;
    std::string pin;
    bool trust; // the certificate is in the trust store
    int expect;
    const char* reason; // part of the calling side's reason
  } cases[] = {
      {"no checks", false, "kestd.example", "", false, 1, ""},
      {"public key pin", false, nullptr, spki, false, 1, ""},
      {"certificate pin", false, nullptr, certd, false, 1, ""},
      {"wrong pin", false, nullptr, wrong, false, -1, "does not match the pin"},
      {"a pin stands without the trust store", true, "kestd.example", spki, false, 1, ""},
      {"untrusted", true, "kestd.example", "", false, -1, "self-signed"},
      {"trusted", true, "kestd.example", "", true, 1, ""},
      {"trusted by address", true, "127.0.0.1", "", true, 1, ""},
      {"trusted, other name", true, "other.example", "", true, -1, "hostname mismatch"},
  };
  for (const Case& c : cases) {
    // OpenSSL takes its default trust file from SSL_CERT_FILE, so the variable must be set before
    // client_ctx builds the context. The other branch names a file that is not there, which leaves
    // this certificate out of the store.
    if (c.trust)
      setenv("SSL_CERT_FILE", cert.c_str(), 1);
    else
      setenv("SSL_CERT_FILE", (dir / "none.pem").c_str(), 1);
    Pair p;
    TlsContext cctx = client_ctx(c.verify);
    TlsConn server(sctx, p.fd[0], true), client(cctx, p.fd[1], false, c.host, c.pin);
    auto [rs, rc] = handshake_both(server, client, p);
    EXPECT_EQ(rc, c.expect) << c.what << ": " << client.why();
    // An empty reason is found in every string, so the rows that succeed are judged by the return
    // values alone.
    EXPECT_NE(client.why().find(c.reason), std::string::npos) << c.what << ": " << client.why();
    if (c.expect > 0) {
      EXPECT_EQ(rs, 1) << c.what;
    }
  }
  unsetenv("SSL_CERT_FILE");
  EXPECT_FALSE(tls_pin_matches("", "", ""));
}

TEST_F(TlsTest, VersionsAndCipherChoice) {
  struct Case {
    const char* server_ciphers;
    // 0 keeps the limits client_ctx set. The third row needs the 1.2 limit because its cipher
    // belongs to TLS 1.2; ECDSA fits the P-256 key of the certificate.
    int client_max; // highest version the client offers
    int expect;
    const char* described; // start of the description
  } cases[] = {
      {nullptr, 0, 1, "TLS 1.3, TLS_"},
      {"TLS_CHACHA20_POLY1305_SHA256", 0, 1, "TLS 1.3, TLS_CHACHA20_POLY1305_SHA256"},
      {"ECDHE-ECDSA-AES128-GCM-SHA256", TLS1_2_VERSION, 1, "TLS 1.2, ECDHE-ECDSA-AES128-GCM-SHA256"},
      {nullptr, TLS1_1_VERSION, -1, ""}, // older than 1.2 is refused
  };
  for (const Case& c : cases) {
    TlsContext sctx = server_ctx(c.server_ciphers), cctx = client_ctx();
    if (c.client_max) {
      // The lower limit is opened first, 0 being the lowest version the library supports, so that
      // a maximum of 1.1 cannot fall below it. Security level 0 lets the client really offer TLS
      // 1.1, so the refusal comes from the server.
      SSL_CTX_set_min_proto_version(cctx.get(), 0);
      SSL_CTX_set_max_proto_version(cctx.get(), c.client_max);
      SSL_CTX_set_security_level(cctx.get(), 0);
    }
    Pair p;
    TlsConn server(sctx, p.fd[0], true), client(cctx, p.fd[1], false);
    auto [rs, rc] = handshake_both(server, client, p);
    EXPECT_EQ(rs, c.expect) << (c.server_ciphers ? c.server_ciphers : "default") << ": "
                            << server.why();
    if (c.expect > 0) {
      EXPECT_EQ(rc, 1);
      EXPECT_EQ(server.describe().rfind(c.described, 0), 0u) << server.describe();
    } else {
      EXPECT_FALSE(server.why().empty());
    }
  }
}

TEST_F(TlsTest, HandshakeWaitsNoLongerThanItsTimeoutAndNamesPlainTraffic) {
  TlsContext sctx = server_ctx();
  {
    Pair p; // the peer never says a word
    TlsConn server(sctx, p.fd[0], true);
    time_t t0 = time(nullptr);
    // handshake does its own waiting and returns 0 for failure, unlike handshake_step, where 0
    // means not finished. Its argument is the limit in seconds.
    EXPECT_EQ(server.handshake(1), 0);
    EXPECT_LE(time(nullptr) - t0, 3);
    EXPECT_EQ(server.why(), "timeout");
  }
  {
    Pair p; // a plain session's first frame instead of a hello
    TlsConn server(sctx, p.fd[0], true);
    // The third byte is NUL, so the length comes from sizeof less the terminator; strlen would
    // stop after two bytes.
    const char frame[] = "\x80\x0c\x00OPT CRAM-MD5";
    ASSERT_EQ(write(p.fd[1], frame, sizeof frame - 1), static_cast<ssize_t>(sizeof frame - 1));
    EXPECT_EQ(server.handshake(5), 0);
    EXPECT_FALSE(server.why().empty());
    // Plain bytes have to be turned down once they are read, not waited on until the 5 seconds are
    // over.
    EXPECT_NE(server.why(), "timeout");
  }
  {
    Pair p; // the peer hangs up
    TlsConn server(sctx, p.fd[0], true);
    close(p.fd[1]);
    p.fd[1] = -1;
    EXPECT_EQ(server.handshake(5), 0);
    EXPECT_EQ(server.why(), "connection closed by foreign host");
  }
}

} // namespace
