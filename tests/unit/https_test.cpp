// https_test.cpp - h_connect through HTTP CONNECT proxies and SOCKS servers, enbase64
//
// Scripted loopback peers pin down the bytes on the wire and the failure paths a real
// server will not produce; tinyproxy and danted, started here on loopback with their own
// configurations, show that the tunnels work against the servers people run.
#include "net/https.hpp"

#include <gtest/gtest.h>

#include <netdb.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "config/settings.hpp"
#include "proxy_servers.hpp"
#include "util/signals.hpp"
#include "util/tools.hpp"

using namespace pxtest;

namespace {

// Building from numbers keeps zero bytes, at which a string made from a C literal would end.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

std::string b64(const std::string& s) {
  // Each started group of 3 bytes gives 4 characters, plus 1 for the closing zero: "alice" has 5
  // bytes, so 4 * ((5 + 2) / 3) + 1 = 9.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  enbase64(s.c_str(), out.data());
  // Returning through c_str cuts the string at the terminator, which is part of the size of out.
  return out.c_str();
}

// The steady clock does not jump when the system time is set, so the limits in the tests hold.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A SOCKS5 reply for an IPv4 bound address.
std::string socks5_reply(int code) { return bytes({5, code, 0, 1, 127, 0, 0, 1, 0x10, 0x20}); }

} // namespace

// The first rows walk through the three possible remainders and their padding. The row with bytes
// above 0x7f would come out wrong if plain char were sign-extended into the shifts.
TEST(Enbase64, KnownVectors) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {"\xff\xfe\xfd\x80", "//79gA=="},
      {"user:pa/ss", "dXNlcjpwYS9zcw=="},
  };
  for (const auto& c : cases) {
    char out[64];
    // The filler makes a missing terminator visible, since the comparison would run on into the X
    // characters.
    memset(out, 'X', sizeof out);
    EXPECT_EQ(enbase64(c.in, out), out);
    EXPECT_STREQ(out, c.out) << c.in;
    // For "foob" this is 4 * ((4 + 2) / 3) = 8, two groups with the second one padded.
    EXPECT_EQ(strlen(out), 4 * ((strlen(c.in) + 2) / 3));
  }
  char out[4];
  EXPECT_EQ(enbase64(nullptr, out), nullptr);
}

// Each test sets the global proxy and socks strings, runs call and then looks at the result, at
// err, at the log and at what the peer received. h_connect gets the address of fd because it may
// put another socket in its place.
class HConnect : public ::testing::Test {
protected:
  void SetUp() override {
    settings_reset();
    strnzcpy(logpath, dir.file("kestd.log").c_str(), sizeof logpath);
    loglevel = 9;
    nettimeout = 10;
    // The alarm tests set this global flag, so it is cleared before every test.
    connect_expired = 0;
    fd.reset(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_TRUE(fd);
  }
  void TearDown() override {
    fd.reset();
    settings_reset();
    // The hook is global and points at a function of this file, so it must not stay installed for
    // other tests.
    set_check_hook(nullptr);
  }

  std::string log() const { return read_file(dir.file("kestd.log")); }
  // setting has to be one of the global buffers of PROXY_SIZE bytes, such as proxy or socks; a
  // longer value is cut to fit.
  static void set(char* setting, const std::string& value) {
    strnzcpy(setting, value.c_str(), PROXY_SIZE);
  }
  // call - h_connect to 127.0.0.1:port on a fresh socket; errno is kept in err.
  int call(int port) { return call(target_of(loopback(port))); }
  int call(const connect_target& target) {
    // A socket is opened only if the test has none, in the family of the target. A test that wants
    // a fresh one, or one of another family, sets fd beforehand.
    if (!fd) fd.reset(socket(target.addr.family(), SOCK_STREAM, 0));
    int rc = h_connect(&fd, target);
    // errno is saved at once, before the checks and the log reading that follow can change it.
    err = errno;
    return rc;
  }
  // Replacing the socket closes the old one. Tests also rely on this to end the last read of a
  // scripted peer.
  void new_socket() { fd.reset(socket(AF_INET, SOCK_STREAM, 0)); }

  temp_dir dir;
  UniqueFd fd;
  int err = 0;
};

TEST_F(HConnect, DirectConnectLeavesTheSocketBlocking) {
  echo_target target;
  ASSERT_EQ(call(target.port()), 0);
  // Waiting with a time limit may need a non-blocking socket, but the caller must get it back in
  // blocking mode.
  EXPECT_EQ(fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_TRUE(echo_check(fd.get()));

  new_socket();
  // Nobody listens on a port from free_port, so the error of the connect itself has to come
  // through.
  EXPECT_NE(call(free_port()), 0);
  EXPECT_EQ(err, ECONNREFUSED);
}

// The text after the port is split at the next slash only: "/alice/se/cret" is user alice with
// password se/cret, and "/alice" is sent without a colon. A lone "/" means no credentials. The end
// of the reply header may be two CRLF or two bare line feeds.
TEST_F(HConnect, HttpRequestCarriesCredentialsAndTunnelBytesStayUnread) {
  struct Case {
    std::string suffix;       // after "127.0.0.1:port"
    std::string auth_line;    // expected second request line, "" for none
    std::string reply_end;    // how the proxy ends its header
  } cases[] = {
      {"", "", "\r\n\r\n"},
      {"/", "", "\n\n"},
      {"/alice/se/cret", "Proxy-Authorization: basic " + b64("alice:se/cret") + "\r\n", "\r\n\r\n"},
      {"/alice", "Proxy-Authorization: basic " + b64("alice") + "\r\n", "\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    scripted_peer proxy_peer([&](int s, std::string& got) {
      got = read_until(s, "\r\n\r\n");
      // The header and the first tunnel bytes are sent together. If h_connect read past the end of
      // the header, HELLO would be lost to the caller.
      send_bytes(s, "HTTP/1.0 200 Connection established" + c.reply_end + "HELLO");
      read_exact(s, 1, 2000); // hold the line until the client is done
    });
    set(proxy, "127.0.0.1:" + std::to_string(proxy_peer.port()) + c.suffix);
    new_socket();
    ASSERT_EQ(call(24554), 0);
    EXPECT_EQ(read_exact(fd.get(), 5), "HELLO");
    // Closing our end finishes the peer's last read, so its script is over before its record is
    // compared.
    fd.reset();
    EXPECT_EQ(proxy_peer.received(),
              "CONNECT 127.0.0.1:24554 HTTP/1.0\r\n" + c.auth_line + "\r\n");
  }
  std::string text = log();
  EXPECT_NE(text.find("connected to proxy 127.0.0.1:"), std::string::npos);
  // The password may appear in the log neither as text nor in its encoded form, which anyone can
  // decode.
  EXPECT_EQ(text.find("se/cret"), std::string::npos);
  EXPECT_EQ(text.find(b64("alice:se/cret")), std::string::npos);
}

// Whatever the proxy does wrong, the caller sees EACCES and the log tells the cases apart. In the
// last row "HTTP/1.0 200 OK " takes 16 of the 256 bytes, so 240 of the 300 x are used up and 60
// remain in the tunnel.
TEST_F(HConnect, HttpProxyReplies) {
  struct Case {
    std::string reply;
    bool close_early;
    int rc;
    std::string logged; // "" when it succeeds
    std::string left;   // bytes the tunnel still holds after success
  } cases[] = {
      {"HTTP/1.0 403 Forbidden\r\nServer: x\r\n\r\n", false, -1,
       "Connection rejected by proxy (HTTP/1.0 403 Forbidden)", ""},
      // only the status line counts
      {"HTTP/1.0 407 Auth\r\nX-Note: 200 ok\r\n\r\n", false, -1,
       "Connection rejected by proxy (HTTP/1.0 407 Auth)", ""},
      // control characters do not reach the log as they are
      {"HTTP/1.0 403 \x1b[2Jbad\r\n\r\n", false, -1, "Connection rejected by proxy (HTTP/1.0 403 .[2Jbad)", ""},
      {"HTTP/1.0 200 OK\r\n", true, -1, "Connection closed by proxy...", ""},
      // a header that never ends is looked at for 256 bytes only
      {"HTTP/1.0 200 OK " + std::string(300, 'x'), false, 0, "", std::string(300 - 240, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    scripted_peer proxy_peer([&](int s, std::string& got) {
      got = read_until(s, "\r\n\r\n");
      send_bytes(s, c.reply);
      // With close_early the script returns instead, which ends the connection in the middle of
      // the header.
      if (!c.close_early) read_exact(s, 1, 2000);
    });
    set(proxy, "127.0.0.1:" + std::to_string(proxy_peer.port()));
    new_socket();
    EXPECT_EQ(call(24554), c.rc);
    if (c.rc != 0) {
      EXPECT_EQ(err, EACCES);
      EXPECT_NE(log().find(c.logged), std::string::npos) << log();
    } else {
      // Exactly the remaining bytes are asked for, with a limit of its own so that a shortfall
      // fails instead of hanging.
      EXPECT_EQ(read_exact(fd.get(), c.left.size(), 2000), c.left);
    }
    fd.reset();
  }
}

TEST_F(HConnect, ReplyBytesAreAwaitedForTheTimeoutOnly) {
  int port = 0;
  // The kernel completes the connection for a listening socket even though nobody calls accept, so
  // the client gets as far as waiting for a reply.
  int silent = listen_loopback(&port); // connects through the backlog, never answers
  ASSERT_GE(silent, 0);
  // the SOCKS5 method answer comes, the connect reply does not
  scripted_peer half([](int s, std::string&) {
    read_exact(s, 3);
    send_bytes(s, bytes({5, 0}));
    read_exact(s, 10);
    // The line is held for up to 4 seconds, longer than the limit of 1, so the client runs into
    // its timeout and not into a closed connection.
    read_exact(s, 1, 4000);
  });
  nettimeout = 1;
  struct Case {
    char* setting;
    std::string value;
    std::string logged;
  } cases[] = {
      {proxy, "127.0.0.1:" + std::to_string(port), "proxy timeout..."},
      {socks, "127.0.0.1:" + std::to_string(port), "socks timeout..."},
      {socks, "127.0.0.1:" + std::to_string(half.port()) + "/", "socks timeout..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // With both settings filled the route would lead through the proxy to the SOCKS server, so the
    // one left by the previous row is cleared first.
    proxy[0] = socks[0] = '\0';
    set(c.setting, c.value);
    new_socket();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_NE(call(24554), 0);
    double took = seconds_since(t0);
    EXPECT_EQ(err, EACCES);
    // The lower bound shows that the wait really took place, with a little room for timer
    // rounding. The upper one shows that it was not repeated or extended.
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 3.0);
    EXPECT_NE(log().find(c.logged), std::string::npos);
  }
  // Closing the last client socket lets the half-answering peer finish its final read early.
  new_socket();
  close(silent);
}

// The error tells three situations apart: a refused connection keeps ECONNREFUSED, an unusable
// host gives EHOSTUNREACH, and a port that is too large or has letters in it gives EINVAL.
TEST_F(HConnect, ReachingTheProxyOrSocksHost) {
  struct Case {
    char* setting;
    std::string value;
    int err;
    std::string logged;
  } cases[] = {
      {proxy, "127.0.0.1:" + std::to_string(free_port()), ECONNREFUSED,
       "Unable to connect to proxy server 127.0.0.1:"},
      {socks, "localhost:" + std::to_string(free_port()) + "/user/pw", ECONNREFUSED,
       "Unable to connect to socks server localhost:"},
      {proxy, ":8080", EHOSTUNREACH, ": unknown proxy host"},
      {socks, ":1080/", EHOSTUNREACH, ": unknown socks host"},
      {proxy, "127.0.0.1:99999/user/pw", EINVAL, "127.0.0.1:99999: incorrect port"},
      {socks, "127.0.0.1:12ab", EINVAL, "127.0.0.1:12ab: incorrect port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    proxy[0] = socks[0] = '\0';
    set(c.setting, c.value);
    new_socket();
    EXPECT_NE(call(24554), 0);
    EXPECT_EQ(err, c.err);
    EXPECT_NE(log().find(c.logged), std::string::npos) << log();
  }
  // Several rows carry a password, and the messages quote the setting, so this shows that they
  // stop before the credentials.
  EXPECT_EQ(log().find("pw"), std::string::npos);
}

namespace {
// several_addresses - in a private mount namespace, let the name resolve to two loopback
// addresses; the first refuses, the second accepts. Exit codes name the failed check.
int several_addresses(const temp_dir& dir, UniqueFd* fd) {
  // Making the whole tree private keeps the bind mount below from spreading to the rest of the
  // system. Exit code 77 means that the surroundings could not be set up, which the caller turns
  // into a skip.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return 77;
  write_file(dir.file("hosts"), "127.0.0.1 multi.kestd.test\n127.0.0.2 multi.kestd.test\n");
  if (mount(dir.file("hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return 77;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo("multi.kestd.test", nullptr, &hints, &list) != 0) return 77;
  if (!list->ai_next) return 77;
  // The address is copied because the list is freed on the next line. Taking the resolver's second
  // entry, whichever it is, makes the test independent of the order it returns.
  sockaddr_in second = *reinterpret_cast<sockaddr_in*>(list->ai_next->ai_addr);
  freeaddrinfo(list);
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  // The lookup had no service, so the port is 0 and the system picks one; getsockname then tells
  // which. Only the second address listens there, so an attempt at the first is refused.
  if (bind(lfd, reinterpret_cast<sockaddr*>(&second), sizeof second) != 0 || listen(lfd, 4) != 0)
    return 77;
  socklen_t len = sizeof second;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&second), &len);
  int port = ntohs(second.sin_port);
  strnzcpy(proxy, ("multi.kestd.test:" + std::to_string(port)).c_str(), PROXY_SIZE);
  // Nobody accepts or answers on the listener, so a connection that succeeds shows itself as a
  // timeout in the dialogue, EACCES, after one second.
  nettimeout = 1;
  int first_fd = fd->get();
  // The inode identifies the socket itself, which its number does not, as numbers are reused after
  // a close.
  struct stat first_st {};
  fstat(first_fd, &first_st);
  connect_target target = target_of(loopback(24554));
  if (h_connect(fd, target) == 0 || errno != EACCES) return 1;
  if (read_file(dir.file("kestd.log")).find("connected to proxy multi.kestd.test:") ==
      std::string::npos)
    return 2;
  // replaced, and closed (its number may have been taken by another file since)
  struct stat now_st {};
  if (fd->get() == first_fd ||
      (fstat(first_fd, &now_st) == 0 && now_st.st_ino == first_st.st_ino))
    return 3;
  // With the listener gone both addresses refuse, and the error of the connect must be reported in
  // place of EACCES.
  close(lfd);
  if (h_connect(fd, target) == 0 || errno != ECONNREFUSED) return 4;
  if (read_file(dir.file("kestd.log")).find("Unable to connect to proxy server multi.kestd.test:") ==
      std::string::npos)
    return 5;
  return 0;
}
} // namespace

// The work is done in a child because a changed mount namespace cannot simply be undone; the test
// process keeps its own /etc/hosts.
TEST_F(HConnect, EachAddressOfTheProxyHostOnAFreshSocket) {
  if (geteuid() != 0) GTEST_SKIP() << "a private /etc/hosts needs root";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // _exit skips destructors and exit handlers, so the child does not remove the directory whose
  // log the parent may still print.
  if (pid == 0) _exit(several_addresses(dir, &fd));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << log();
}

// A setting without a port must lead to 3128 for the proxy and 1080 for SOCKS. These are fixed
// numbers, so the test is skipped where one is taken. The SOCKS rows also show that a slash after
// the host selects version 5 and its absence version 4.
TEST_F(HConnect, DefaultPortsOfProxyAndSocks) {
  struct Case {
    char* setting;
    const char* value;
    int port;
    const char* logged;
  } cases[] = {
      {proxy, "127.0.0.1", 3128, "connected to proxy 127.0.0.1:3128"},
      {socks, "127.0.0.1", 1080, "connected to socks4 127.0.0.1:1080"},
      {socks, "localhost/u/p", 1080, "connected to socks5 localhost:1080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    int fixed = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Two rows use port 1080 one after the other, and leftovers of the first connection must not
    // block the second bind.
    setsockopt(fixed, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = loopback(c.port);
    if (bind(fixed, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fixed, 4) != 0) {
      close(fixed);
      GTEST_SKIP() << "port " << c.port << " on 127.0.0.1 is taken on this machine";
    }
    proxy[0] = socks[0] = '\0';
    set(c.setting, c.value);
    nettimeout = 1;
    new_socket();
    // The call fails after the one-second limit; the line written after the connect is what shows
    // the port.
    EXPECT_NE(call(24554), 0); // nobody answers on the fixed port
    close(fixed);
    EXPECT_NE(log().find(c.logged), std::string::npos) << log();
  }
}

// The granted code is 90, and other codes are logged as rejections. The port 0x1234 has two
// different bytes, so a swapped order would show.
TEST_F(HConnect, Socks4Dialogue) {
  struct Case {
    int granted;
    int rc;
    std::string logged;
  } cases[] = {
      {90, 0, "connected to socks4 127.0.0.1:"},
      {91, -1, "connection rejected by socks4 server (91)"},
      {92, -1, "connection rejected by socks4 server (92)"},
  };
  for (const auto& c : cases) {
    scripted_peer peer([&](int s, std::string& got) {
      // The request is 9 bytes: version, command, 2 of port, 4 of address and the zero that ends
      // an empty user name.
      got = read_exact(s, 9);
      // The reply is exactly 8 bytes with tunnel data right behind it, so reading one byte too
      // many would damage HELLO.
      send_bytes(s, bytes({0, c.granted, 0, 0, 0, 0, 0, 0}) + "HELLO");
      read_exact(s, 1, 2000);
    });
    set(socks, "127.0.0.1:" + std::to_string(peer.port()));
    new_socket();
    EXPECT_EQ(call(0x1234), c.rc);
    if (c.rc == 0) EXPECT_EQ(read_exact(fd.get(), 5), "HELLO");
    else EXPECT_EQ(err, EACCES);
    fd.reset();
    EXPECT_EQ(peer.received(), bytes({4, 1, 0x12, 0x34, 127, 0, 0, 1, 0}));
    EXPECT_NE(log().find(c.logged), std::string::npos) << log();
  }
}

// The suffix decides which methods are offered: "/" only 0, a user alone 0 and 1, a user with a
// password 0 and 2. As with the proxy, later slashes belong to the password, so "/bob/p/w" sends a
// password of length 3.
TEST_F(HConnect, Socks5MethodsAndUserPassword) {
  struct Case {
    std::string suffix;
    std::string hello;
    int method;
    std::string auth; // expected sub-negotiation, "" for none
  } cases[] = {
      {"/", bytes({5, 1, 0}), 0, ""},
      {"/bob", bytes({5, 2, 0, 1}), 0, ""},
      {"/bob/pw", bytes({5, 2, 0, 2}), 2, bytes({1, 3}) + "bob" + bytes({2}) + "pw"},
      {"/bob/p/w", bytes({5, 2, 0, 2}), 2, bytes({1, 3}) + "bob" + bytes({3}) + "p/w"},
      // a server that picks the user method when only none was offered gets empty names
      {"/", bytes({5, 1, 0}), 2, bytes({1, 0, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    scripted_peer peer([&](int s, std::string& got) {
      got = read_exact(s, c.hello.size());
      send_bytes(s, bytes({5, c.method}));
      if (!c.auth.empty()) {
        // The length comes from the expected bytes: for "/bob/pw" it is 1 version byte, 1 + 3 for
        // the name and 1 + 2 for the password, 8 in all.
        got += read_exact(s, c.auth.size());
        send_bytes(s, bytes({1, 0}));
      }
      // The request for an IPv4 target is 10 bytes: 4 fixed ones, 4 of address and 2 of port.
      got += read_exact(s, 10);
      send_bytes(s, socks5_reply(0) + "HELLO");
      read_exact(s, 1, 2000);
    });
    set(socks, "127.0.0.1:" + std::to_string(peer.port()) + c.suffix);
    new_socket();
    ASSERT_EQ(call(0x2001), 0) << log();
    EXPECT_EQ(read_exact(fd.get(), 5), "HELLO");
    fd.reset();
    EXPECT_EQ(peer.received(),
              c.hello + c.auth + bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x20, 0x01}));
    EXPECT_NE(log().find("Socks5, Auth=" + std::to_string(c.method)), std::string::npos);
  }
  EXPECT_NE(log().find("connected to socks5 127.0.0.1:"), std::string::npos);
  EXPECT_EQ(log().find("pw"), std::string::npos);
}

TEST_F(HConnect, Socks5ReplyCodes) {
  // The index is the reply code. Code 0 means success and has no text, so the loop starts at 1;
  // code 9 stands for codes without a text of their own, which are logged in hex.
  const char* texts[] = {
      nullptr,
      "general SOCKS5 server failure",
      "connection not allowed by ruleset (socks5)",
      "Network unreachable (socks5)",
      "Host unreachable (socks5)",
      "Connection refused (socks5)",
      "TTL expired (socks5)",
      "Command not supported by socks5",
      "Address type not supported",
      "Unknown reply (0x09) from socks5 server",
  };
  for (int code = 1; code <= 9; ++code) {
    SCOPED_TRACE(code);
    scripted_peer peer([&](int s, std::string&) {
      read_exact(s, 3);
      send_bytes(s, bytes({5, 0}));
      read_exact(s, 10);
      send_bytes(s, socks5_reply(code));
      read_exact(s, 1, 2000);
    });
    set(socks, "127.0.0.1:" + std::to_string(peer.port()) + "/");
    new_socket();
    EXPECT_NE(call(24554), 0);
    EXPECT_EQ(err, EACCES);
    EXPECT_NE(log().find(texts[code]), std::string::npos);
    // Closing the client's end here finishes the peer's read while its script is still in scope.
    new_socket();
  }
}

// Each reply is followed directly by HELLO, so a wrong length would eat into it or leave part of
// the reply in front. The name form is 5 + 5 + 2 bytes, the IPv6 form 4 + 16 + 2. A name of length
// 0 must work, and after an unknown type 7 bytes in all are taken.
TEST_F(HConnect, Socks5ReplyLengthFollowsTheAddressType) {
  struct Case {
    std::string reply;
  } cases[] = {
      {bytes({5, 0, 0, 3, 5}) + "a.b.c" + bytes({0, 80})},
      {bytes({5, 0, 0, 4}) + std::string(16, '\1') + bytes({0, 80})},
      {bytes({5, 0, 0, 9, 1, 2, 3})},
      {bytes({5, 0, 0, 3, 0, 0, 80})},
  };
  for (const auto& c : cases) {
    scripted_peer peer([&](int s, std::string&) {
      read_exact(s, 3);
      send_bytes(s, bytes({5, 0}));
      read_exact(s, 10);
      send_bytes(s, c.reply + "HELLO");
      read_exact(s, 1, 2000);
    });
    set(socks, "127.0.0.1:" + std::to_string(peer.port()) + "/");
    new_socket();
    ASSERT_EQ(call(24554), 0);
    EXPECT_EQ(read_exact(fd.get(), 5), "HELLO") << c.reply.size();
    fd.reset();
  }
}

// Each row breaks off or spoils a different stage: the choice of method, the password check, then
// the reply to the request. A missing second byte of the password answer is shown as 00.
TEST_F(HConnect, Socks5BrokenDialogues) {
  struct Case {
    std::string suffix;
    std::string method_reply; // empty: close instead
    std::string auth_reply;   // answered to the sub-negotiation
    std::string reply;        // answered to the request; empty: close
    std::string logged;
  } cases[] = {
      {"/", bytes({5, 0xff}), "", "", "Auth. method not supported by socks5 server"},
      {"/u", bytes({5, 1}), "", "", "Auth. method not supported by socks5 server"},
      {"/", "", "", "", "Auth. method not supported by socks5 server"},
      {"/u/bad", bytes({5, 2}), bytes({1, 1}), "", "Authentication failed (socks5 returns 0101)"},
      {"/u/bad", bytes({5, 2}), bytes({1}), "", "Authentication failed (socks5 returns 0100)"},
      {"/", bytes({5, 0}), "", bytes({4, 0, 0, 1, 127, 0, 0, 1, 0, 80}),
       "Bad reply (version 0x04) from socks5 server"},
      {"/", bytes({5, 0}), "", bytes({5, 0, 0, 1, 127}), "connection closed by socks server..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    scripted_peer peer([&](int s, std::string&) {
      // The greeting is 3 bytes when one method is offered and 4 when two are.
      read_exact(s, c.suffix == "/" ? 3 : 4, 2000);
      // Returning closes the connection without an answer, which is reported in the same way as a
      // refused method.
      if (c.method_reply.empty()) return;
      send_bytes(s, c.method_reply);
      if (!c.auth_reply.empty()) {
        read_exact(s, 6, 2000);
        send_bytes(s, c.auth_reply);
        return;
      }
      read_exact(s, 10, 2000);
      send_bytes(s, c.reply);
    });
    set(socks, "127.0.0.1:" + std::to_string(peer.port()) + c.suffix);
    new_socket();
    EXPECT_NE(call(24554), 0);
    EXPECT_EQ(err, EACCES);
    EXPECT_NE(log().find(c.logged), std::string::npos) << log();
    new_socket(); // the peer sees the end of the conversation
    // The script uses the row c by reference, so it is waited for before the loop moves on.
    peer.join();
  }
  // The search is case sensitive, so it finds the password "bad" but not the "Bad reply" message
  // that one row logs.
  EXPECT_EQ(log().find("bad"), std::string::npos);
}

TEST_F(HConnect, ProxyTunnelLeadsToTheSocksServer) {
  // the proxy names the SOCKS server as configured (it resolves it, not we); without a
  // port the SOCKS default is appended; the SOCKS dialogue runs inside the tunnel
  struct Case {
    std::string socks_setting;
    std::string connect_to;
    std::string hello;
  } cases[] = {
      {"socks.example/u/pw", "socks.example:1080", bytes({5, 2, 0, 2})},
      {"127.0.0.9:1081", "127.0.0.9:1081", bytes({4, 1})},
  };
  for (const auto& c : cases) {
    scripted_peer peer([&](int s, std::string& got) {
      // The CONNECT header comes first and names the SOCKS server, not the final target. What is
      // read after the header has passed through the tunnel.
      got = read_until(s, "\r\n\r\n");
      send_bytes(s, "HTTP/1.1 200 OK\r\n\r\n");
      // The first byte of the expected greeting is the protocol version and selects which dialogue
      // the script plays.
      if (c.hello[0] == 4) {
        got += read_exact(s, 9);
        send_bytes(s, bytes({0, 90, 0, 0, 0, 0, 0, 0}));
      } else {
        got += read_exact(s, 4);
        send_bytes(s, bytes({5, 2}));
        // The user u with password pw makes 6 bytes: version, 1 + 1 for the name and 1 + 2 for the
        // password.
        got += read_exact(s, 6);
        send_bytes(s, bytes({1, 0}));
        got += read_exact(s, 10);
        send_bytes(s, socks5_reply(0));
      }
      send_bytes(s, "HELLO");
      read_exact(s, 1, 2000);
    });
    set(proxy, "127.0.0.1:" + std::to_string(peer.port()) + "/pu/ppw");
    set(socks, c.socks_setting);
    new_socket();
    ASSERT_EQ(call(24554), 0) << log();
    EXPECT_EQ(read_exact(fd.get(), 5), "HELLO");
    fd.reset();
    const std::string& got = peer.received();
    EXPECT_EQ(got.substr(0, got.find("\r\n\r\n") + 4),
              "CONNECT " + c.connect_to + " HTTP/1.0\r\nProxy-Authorization: basic " +
                  b64("pu:ppw") + "\r\n\r\n");
    // Only as many bytes as the row lists are compared: the full greeting for version 5, but just
    // the version and command for version 4.
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4, c.hello.size()), c.hello);
  }
  EXPECT_NE(log().find("connected to socks5 socks.example:1080"), std::string::npos);
  EXPECT_NE(log().find("connected to socks4 127.0.0.9:1081"), std::string::npos);
}

namespace {
// A handler may portably write only this type, and volatile makes the waiting code see the change.
volatile sig_atomic_t usr1_seen = 0;
int hook_calls = 0;
void on_alarm(int) { connect_expired = 1; }
void on_usr1(int) { usr1_seen = 1; }
// This is run by check_signals in the normal flow and not inside a signal handler, so an ordinary
// int will do.
void count_hook() { ++hook_calls; }
// The handler only notes the number; acting on it is left to the code that checks for signals
// after a wait.
void on_term(int sig) { pending_break_signal = sig; }

void install(int sig, void (*fn)(int)) {
  struct sigaction sa {};
  sa.sa_handler = fn;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0; // no SA_RESTART: waits see EINTR
  sigaction(sig, &sa, nullptr);
}

// signal_main_later - send sig to the calling thread after ms milliseconds.
std::thread signal_main_later(int sig, int ms) {
  // The identity has to be taken here, on the calling thread. Inside the lambda pthread_self would
  // name the helper thread.
  pthread_t main_thread = pthread_self();
  return std::thread([=] {
    // With its signals blocked the helper cannot be picked to handle one meant for the test's own
    // thread.
    block_all_signals();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    pthread_kill(main_thread, sig);
  });
}
} // namespace

// An IPv6 target and IPv6 proxy hosts: the bytes each route puts on the wire.
TEST_F(HConnect, TargetsOfBothFamiliesAndNames) {
  connect_target v6 = target_of(loopback6(0x1234));
  connect_target name;
  // A target given by name has no address yet, but the port still travels in the address field.
  name.addr.set_port(0x1234);
  name.name = "far.example";
  // The address ::1 is fifteen zero bytes and a one. The port 0x1234 is sent as two bytes in
  // SOCKS5 and as decimal 4660 in the CONNECT line.
  const std::string v6_bytes = std::string(15, '\0') + '\1';
  struct Case {
    const char* what;
    std::string suffix; // of the socks setting, or "http" for the proxy
    connect_target target;
    std::string request; // what the server reads after the method negotiation
  } cases[] = {
      {"http", "http", v6, "CONNECT [::1]:4660 HTTP/1.0\r\n\r\n"},
      {"socks5 IPv6", "/", v6, bytes({5, 1, 0, 4}) + v6_bytes + bytes({0x12, 0x34})},
      {"socks5 name", "/", name, bytes({5, 1, 0, 3, 11}) + "far.example" + bytes({0x12, 0x34})},
  };
  // This lets a name go to the SOCKS5 server unresolved, as one length byte, 11 for "far.example",
  // followed by the letters.
  socks_remote_names = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool http = c.suffix == "http";
    scripted_peer peer(
        [&](int s, std::string& got) {
          if (http) {
            got = read_until(s, "\r\n\r\n");
            send_bytes(s, "HTTP/1.0 200 Connection established\r\n\r\nHELLO");
          } else {
            read_exact(s, 3);
            send_bytes(s, bytes({5, 0}));
            // Reading by the length of the expected request is enough, because the client sends
            // nothing more until it has the reply.
            got = read_exact(s, c.request.size());
            send_bytes(s, socks5_reply(0) + "HELLO");
          }
          read_exact(s, 1, 2000);
        },
        AF_INET6);
    std::string hop = "[::1]:" + std::to_string(peer.port());
    set(proxy, http ? hop : "");
    set(socks, http ? "" : hop + c.suffix);
    fd.reset(socket(AF_INET, SOCK_STREAM, 0)); // the hop's family is taken where needed
    ASSERT_EQ(call(c.target), 0) << log();
    EXPECT_EQ(read_exact(fd.get(), 5), "HELLO");
    fd.reset();
    EXPECT_EQ(peer.received(), c.request);
  }
  EXPECT_NE(log().find("connected to proxy [::1]:"), std::string::npos) << log();
  EXPECT_NE(log().find("connected to socks5 [::1]:"), std::string::npos) << log();
}

TEST_F(HConnect, Socks4RefusesAnIPv6TargetAndNamesGoOnlyToSocks5) {
  int port = 0;
  UniqueFd server(listen_loopback(&port));
  set(socks, "127.0.0.1:" + std::to_string(port));
  // Version 4 requests have room for only 4 address bytes, so the attempt is given up on our side
  // with EAFNOSUPPORT.
  EXPECT_NE(call(target_of(loopback6(24554))), 0);
  EXPECT_EQ(err, EAFNOSUPPORT);
  EXPECT_NE(log().find("socks4 cannot reach the IPv6 address [::1]"), std::string::npos);
  connect_target name;
  name.name = "far.example";
  socks_remote_names = 1; // but SOCKS4 is configured
  new_socket();
  EXPECT_NE(call(name), 0);
  // A target that is only a name needs a SOCKS5 server to resolve it. With version 4, or with no
  // server set as in the next step, there is no route.
  EXPECT_EQ(err, EHOSTUNREACH);
  set(socks, "");
  new_socket();
  EXPECT_NE(call(name), 0);
  EXPECT_EQ(err, EHOSTUNREACH);
  // the SOCKS server was never asked
  fcntl(server.get(), F_SETFL, O_NONBLOCK);
  // The listener is non-blocking, so accept returns at once, and a failure means that no
  // connection was waiting.
  EXPECT_LT(accept(server.get(), nullptr, nullptr), 0);
}

TEST_F(HConnect, ConnectTimeoutAlarmEndsAnyWait) {
  install(SIGALRM, on_alarm);
  int port = 0;
  int silent = listen_loopback(&port);
  ASSERT_GE(silent, 0);
  // The alarm sets connect_expired and, installed without SA_RESTART, interrupts the wait. Both
  // are needed: the interruption wakes the call and the flag tells it to give up.
  nettimeout = 0; // no limit of its own: only the alarm ends the wait
  struct Case {
    char* setting;
    std::string suffix;
  } cases[] = {{proxy, ""}, {socks, ""}, {socks, "/u/p"}};
  for (const auto& c : cases) {
    proxy[0] = socks[0] = '\0';
    set(c.setting, "127.0.0.1:" + std::to_string(port) + c.suffix);
    new_socket();
    // The flag stays set after a row, so without this the next call would already start as
    // expired.
    connect_expired = 0;
    auto t0 = std::chrono::steady_clock::now();
    std::thread t = signal_main_later(SIGALRM, 300);
    EXPECT_NE(call(24554), 0);
    t.join();
    // An expired attempt is reported as ETIMEDOUT, which sets it apart from the EACCES of a
    // dialogue that failed by itself.
    EXPECT_EQ(err, ETIMEDOUT);
    EXPECT_LT(seconds_since(t0), 5.0);
  }
  close(silent);
  // no dialogue message for an attempt the alarm ended
  EXPECT_EQ(log().find("timeout..."), std::string::npos);
  // Giving up must not be mistaken for the peer's doing, so neither a timeout nor a closed
  // connection may be logged.
  EXPECT_EQ(log().find("closed by"), std::string::npos);
  install(SIGALRM, SIG_DFL);
}

TEST_F(HConnect, ConnectTimeoutAlarmEndsAHangingConnect) {
  install(SIGALRM, on_alarm);
  int port = 0;
  int full = listen_loopback(&port, 0);
  ASSERT_GE(full, 0);
  // fill the accept queue so that a further SYN goes unanswered
  std::vector<int> fillers;
  for (int i = 0; i < 8; ++i) {
    // The fillers are non-blocking, so a connect that stays pending does not stop the loop.
    int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in sa = loopback(port);
    connect(f, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fillers.push_back(f);
  }
  // This gives the handshakes time to settle, so that the queue is full before the real attempt.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto t0 = std::chrono::steady_clock::now();
  std::thread t = signal_main_later(SIGALRM, 500);
  int rc = call(port);
  t.join();
  // Where the system accepts connections beyond the queue, nothing hangs and there is nothing to
  // test.
  if (rc == 0) {
    GTEST_SKIP() << "this kernel completes connects beyond the accept queue";
  }
  EXPECT_EQ(err, ETIMEDOUT);
  EXPECT_LT(seconds_since(t0), 5.0);
  for (int f : fillers) close(f);
  close(full);
  install(SIGALRM, SIG_DFL);
}

// The signal arrives after 200 ms and the proxy answers after 600, so the first wait is
// interrupted. It must be taken up again and the tunnel still come about.
TEST_F(HConnect, OtherSignalsDoNotBreakTheWait) {
  install(SIGUSR1, on_usr1);
  set_check_hook(count_hook);
  hook_calls = 0;
  usr1_seen = 0;
  scripted_peer peer([](int s, std::string&) {
    read_until(s, "\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    send_bytes(s, "HTTP/1.0 200 OK\r\n\r\n");
    read_exact(s, 1, 2000);
  });
  set(proxy, "127.0.0.1:" + std::to_string(peer.port()));
  nettimeout = 5;
  std::thread t = signal_main_later(SIGUSR1, 200);
  EXPECT_EQ(call(24554), 0);
  t.join();
  // The peer's last read ends when our socket closes, so the socket has to be replaced before
  // join.
  new_socket();
  peer.join();
  EXPECT_EQ(usr1_seen, 1);
  EXPECT_GE(hook_calls, 1); // check_signals ran after the interrupted wait
  install(SIGUSR1, SIG_DFL);
}

TEST_F(HConnect, BreakSignalDuringAWaitEndsTheProcess) {
  // This style runs the test again in a new process instead of continuing in a fork, which matters
  // because the statement starts a thread. The lines before EXPECT_EXIT are run there too, so the
  // child has its own listener.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int port = 0;
  int silent = listen_loopback(&port);
  ASSERT_GE(silent, 0);
  set(proxy, "127.0.0.1:" + std::to_string(port));
  nettimeout = 0;
  EXPECT_EXIT(
      {
        install(SIGTERM, on_term);
        std::thread t = signal_main_later(SIGTERM, 200);
        t.detach();
        call(24554);
        _exit(3); // not reached: the break record ends the process
      },
      ::testing::ExitedWithCode(0), "got signal #15");
  // Exit code 0 together with the message shows that the signal ended the process; a call that
  // returned would give 3.
  close(silent);
}

// --- against the real servers ---

class RealServers : public HConnect {
protected:
  void SetUp() override {
    HConnect::SetUp();
    // A skip in SetUp also keeps the test body from running, so the tests need no check of their
    // own for the programs.
    if (!executable(TINYPROXY) || !executable(DANTED))
      GTEST_SKIP() << "tinyproxy and dante-server are needed (scripts/deps.sh installs them)";
  }
  // through - h_connect to the echo target and check the tunnel; true when it works.
  bool through(const echo_target& far_end) {
    // Each attempt has its own socket. On failure err keeps the reason for the caller, and on
    // success the tunnel is closed again before returning.
    new_socket();
    if (call(far_end.port()) != 0) return false;
    bool ok = echo_check(fd.get());
    fd.reset();
    return ok;
  }
  // This server counts its connections, so a test can show that a refused attempt did not get
  // through to it.
  echo_target target;
};

// The proxy is reached once by address and once by name, and both tunnels must arrive at the
// target.
TEST_F(RealServers, TinyproxyTunnel) {
  tinyproxy_server tp(dir, "");
  ASSERT_TRUE(tp.ok()) << read_file(dir.file("tinyproxy.out"));
  set(proxy, "127.0.0.1:" + std::to_string(tp.port()));
  EXPECT_TRUE(through(target)) << log();
  set(proxy, "localhost:" + std::to_string(tp.port()));
  EXPECT_TRUE(through(target)) << log();
  EXPECT_EQ(target.connections(), 2);
}

TEST_F(RealServers, TinyproxyBasicAuth) {
  tinyproxy_server tp(dir, "BasicAuth alice s3cr3t\n");
  ASSERT_TRUE(tp.ok()) << read_file(dir.file("tinyproxy.out"));
  std::string at = "127.0.0.1:" + std::to_string(tp.port());
  set(proxy, at + "/alice/s3cr3t");
  EXPECT_TRUE(through(target)) << log();

  set(proxy, at);
  // Without credentials the proxy answers 407, with a wrong password 401. Both count as
  // rejections, and the count of 1 below shows that only the first attempt reached the target.
  EXPECT_FALSE(through(target));
  EXPECT_EQ(err, EACCES);
  EXPECT_NE(log().find("Connection rejected by proxy (HTTP/1.0 407"), std::string::npos) << log();

  set(proxy, at + "/alice/wrong");
  EXPECT_FALSE(through(target));
  EXPECT_EQ(err, EACCES);
  EXPECT_NE(log().find("Connection rejected by proxy (HTTP/1.0 401"), std::string::npos) << log();
  EXPECT_EQ(target.connections(), 1);
  // The common start of the password is searched for, so a shortened form in the log would be
  // found as well.
  EXPECT_EQ(log().find("s3cr"), std::string::npos);
}

TEST_F(RealServers, TinyproxyRefusesAPort) {
  echo_target other;
  // Once a ConnectPort line is present, tinyproxy allows only the ports listed. The second server
  // is therefore refused with 403 while the first still works.
  tinyproxy_server tp(dir, "ConnectPort " + std::to_string(target.port()) + "\n");
  ASSERT_TRUE(tp.ok()) << read_file(dir.file("tinyproxy.out"));
  set(proxy, "127.0.0.1:" + std::to_string(tp.port()));
  EXPECT_FALSE(through(other));
  EXPECT_EQ(err, EACCES);
  EXPECT_NE(log().find("Connection rejected by proxy (HTTP/1.0 403"), std::string::npos) << log();
  EXPECT_EQ(other.connections(), 0);
  EXPECT_TRUE(through(target)) << log();
}

TEST_F(RealServers, DantedSocks4AndSocks5) {
  danted_server d(dir, "none", "");
  ASSERT_TRUE(d.ok()) << read_file(dir.file("danted.out")) << d.log();
  std::string at = "127.0.0.1:" + std::to_string(d.port());
  set(socks, at);
  // The same server speaks both versions. The bare address uses version 4, and the slash added
  // below switches to version 5 without a user.
  EXPECT_TRUE(through(target)) << log();
  set(socks, at + "/");
  EXPECT_TRUE(through(target)) << log();
  set(socks, "localhost:" + std::to_string(d.port()) + "/");
  EXPECT_TRUE(through(target)) << log();
  EXPECT_EQ(target.connections(), 3);
  EXPECT_NE(log().find("connected to socks4 127.0.0.1:"), std::string::npos);
  EXPECT_NE(log().find("connected to socks5 127.0.0.1:"), std::string::npos);
}

TEST_F(RealServers, DantedBlockRule) {
  // One rule blocks the target's port for both versions, and each has its own wording: code 91 in
  // version 4 and the ruleset text in version 5.
  danted_server d(dir, "none",
                  "socks block {\n  from: 0.0.0.0/0 to: 127.0.0.1/32 port = " +
                      std::to_string(target.port()) + "\n  log: error connect\n}\n");
  ASSERT_TRUE(d.ok()) << read_file(dir.file("danted.out")) << d.log();
  std::string at = "127.0.0.1:" + std::to_string(d.port());
  set(socks, at);
  EXPECT_FALSE(through(target));
  EXPECT_EQ(err, EACCES);
  EXPECT_NE(log().find("connection rejected by socks4 server (91)"), std::string::npos) << log();
  set(socks, at + "/");
  EXPECT_FALSE(through(target));
  EXPECT_EQ(err, EACCES);
  EXPECT_NE(log().find("connection not allowed by ruleset (socks5)"), std::string::npos) << log();
  // The refusal comes from the server's rule, so the target has seen no connection, and the
  // server's own log confirms the block.
  EXPECT_EQ(target.connections(), 0);
  EXPECT_NE(d.log().find("block(1)"), std::string::npos);
}

TEST_F(RealServers, DantedUserPassword) {
  if (geteuid() != 0) GTEST_SKIP() << "danted's user name method needs a system user: run as root";
  // The process id in the name keeps runs at the same time from using the same system user.
  std::string name = "kstd" + std::to_string(getpid());
  system_user user(name, "Pw-4711");
  ASSERT_TRUE(user.ok()) << "could not create the system user " << name;
  danted_server d(dir, "username", "");
  ASSERT_TRUE(d.ok()) << read_file(dir.file("danted.out")) << d.log();
  std::string at = "127.0.0.1:" + std::to_string(d.port());

  set(socks, at + "/" + name + "/Pw-4711");
  EXPECT_TRUE(through(target)) << log();
  EXPECT_NE(log().find("Socks5, Auth=2"), std::string::npos);

  set(socks, at + "/" + name + "/wrong");
  EXPECT_FALSE(through(target));
  EXPECT_EQ(err, EACCES);
  // Only the version byte of the answer is compared, because the status that follows is the
  // server's choice.
  EXPECT_NE(log().find("Authentication failed (socks5 returns 01"), std::string::npos) << log();

  set(socks, at + "/");
  EXPECT_FALSE(through(target));
  EXPECT_EQ(err, EACCES);
  // With no user given only method 0 is offered. The server demands a name, so the dialogue ends
  // before a password or a request is sent.
  EXPECT_NE(log().find("Auth. method not supported by socks5 server"), std::string::npos) << log();
  EXPECT_EQ(target.connections(), 1);
  EXPECT_EQ(log().find("Pw-4711"), std::string::npos);
}

// The proxy is asked for the SOCKS server and the SOCKS server for the target, first with version
// 4, then with version 5 and a host name.
TEST_F(RealServers, ProxyThenSocks) {
  tinyproxy_server tp(dir, "BasicAuth alice s3cret\n");
  ASSERT_TRUE(tp.ok()) << read_file(dir.file("tinyproxy.out"));
  danted_server d(dir, "none", "");
  ASSERT_TRUE(d.ok()) << read_file(dir.file("danted.out")) << d.log();
  set(proxy, "127.0.0.1:" + std::to_string(tp.port()) + "/alice/s3cret");
  set(socks, "127.0.0.1:" + std::to_string(d.port()));
  EXPECT_TRUE(through(target)) << log();
  set(socks, "localhost:" + std::to_string(d.port()) + "/");
  EXPECT_TRUE(through(target)) << log();
  EXPECT_EQ(target.connections(), 2);
  std::string tplog = tp.log();
  // The proxy's log shows the SOCKS port as its destination and not the target's. The second line
  // has "localhost" in it, so the name was passed on unresolved.
  EXPECT_NE(tplog.find("CONNECT 127.0.0.1:" + std::to_string(d.port())), std::string::npos)
      << tplog;
  EXPECT_NE(tplog.find("CONNECT localhost:" + std::to_string(d.port())), std::string::npos);
}
