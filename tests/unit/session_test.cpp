// session_test.cpp - the session record and loop: the banner's lines and order, the TIME
// line's offset rule, the closing line, what deinit_protocol leaves behind, and whole
// sessions on a socketpair that end by maxservers or by the idle timeout.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/ftndom.hpp"
#include "config/ftnnode.hpp"
#include "config/settings.hpp"
#include "ftn/ftnaddr.hpp"
#include "inbound/inbound.hpp"
#include "outbound/bsy.hpp"
#include "protocol/progress.hpp"
#include "protocol/protocol.hpp"
#include "util/tools.hpp"
#include "util/version.hpp"
#include "test_addr.hpp"

namespace fs = std::filesystem;

namespace {

using frame_list = std::vector<std::pair<int, std::string>>;

// decode - the command frames of a byte stream (data frames are reported as -1).
frame_list decode(const std::vector<unsigned char>& b) {
  // Wire layout as read here: two head bytes, the top bit marking a command and the other 15 bits
  // giving length n, then n bytes whose first is the command id. Head 0x80 0x06 is thus a command
  // with one id byte and five characters of text.
  frame_list out;
  size_t p = 0;
  while (p + 2 <= b.size()) {
    unsigned n = ((b[p] & 0x7fu) << 8) | b[p + 1];
    bool cmd = b[p] & 0x80;
    // A frame cut off at the end of the buffer is left out, so a stream still being received can
    // be decoded again and again as it grows.
    if (p + 2 + n > b.size()) break;
    // With n of 0 there is no id byte and n - 1 would wrap round, so such a frame is reported as
    // -1 like a data frame.
    if (cmd && n > 0)
      out.emplace_back(b[p + 2], std::string(reinterpret_cast<const char*>(&b[p + 3]), n - 1));
    else
      out.emplace_back(-1, "");
    p += 2 + n;
  }
  return out;
}

// Each test gets its own directory tree, settings and socket pair: the session under test runs on
// fds[0], and the test plays the remote on fds[1].
class Session : public ::testing::Test {
protected:
  void SetUp() override {
    // Settings live in globals that tests change and leave changed, such as no_MD5 and nettimeout,
    // so the resets must come before anything is configured.
    settings_reset();
    compress_level = 0; // the banners below are compared without the compression offer
    ftndom_reset();
    nodes_reset();
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/session_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    for (const char* d : {"/outbound", "/in", "/in-unsec", "/tmp-in"}) fs::create_directories(dir + d);
    add_domain("fidonet", dir.c_str(), "outbound", 2, nullptr);
    add_own_address(addr("2:5020/1@fidonet"));
    add_own_address(addr("2:5020/1.5@fidonet"));
    strnzcpy(inbound, (dir + "/in").c_str(), sizeof(inbound));
    strnzcpy(inbound_nonsecure, (dir + "/in-unsec").c_str(), sizeof(inbound_nonsecure));
    strnzcpy(temp_inbound, (dir + "/tmp-in").c_str(), sizeof(temp_inbound));
    strnzcpy(logpath, (dir + "/log").c_str(), sizeof(logpath));
    strnzcpy(sysname, "Test System", sizeof(sysname));
    strnzcpy(sysop, "Test Sysop", sizeof(sysop));
    strnzcpy(location, "Test Location", sizeof(location));
    strnzcpy(nodeinfo, "TCP,IBN", sizeof(nodeinfo));
    loglevel = 9;
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Large buffers are asked for so that a whole banner fits while nobody reads: some tests run
    // protocol() to its end on this thread and read the peer's side afterwards.
    int big = 1 << 20;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  }
  void TearDown() override {
    close(fds[0]);
    close(fds[1]);
    logpath[0] = 0;
    fs::remove_all(dir);
  }
  // Registers a node and returns its looked-up record. Handing that record to init_protocol or
  // protocol makes a calling session; a null pointer there makes an answering one.
  node_info* node(const char* a, const char* pwd) {
    ftnaddress fa = addr(a);
    add_node(&fa, "127.0.0.1", pwd, '-', nullptr, nullptr, -1, -1, -1, 0, 0);
    return get_node_info(&fa);
  }
  // Reads the frames still waiting in the writer, in the same (id, text) form as decode. Here len
  // counts the two head bytes and the id too, hence the 3 taken off: "SYS Test System" has 15
  // characters and a len of 18.
  frame_list queued(const session_state& s) {
    frame_list out;
    for (const queued_cmd& c : s.writer.queued_frames())
      out.emplace_back(c.bytes[2], std::string(reinterpret_cast<const char*>(c.bytes.data()) + 3,
                                               static_cast<size_t>(c.len) - 3));
    return out;
  }
  // Takes what has already arrived in a single receive without waiting. Nothing there, a closed
  // connection and an error give the same empty result.
  std::vector<unsigned char> peer_read_all() {
    std::vector<unsigned char> out(1 << 20);
    ssize_t n = recv(fds[1], out.data(), out.size(), MSG_DONTWAIT);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }
  // The file is opened afresh on every call, so a caller can poll for records as they are written.
  // A log that does not exist yet reads as an empty string.
  std::string log() {
    std::ifstream in(dir + "/log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir;
  int fds[2] = {-1, -1};
};

TEST_F(Session, AnsweringBannerOrder) {
  session_state st;
  init_protocol(&st, fds[0], nullptr);
  banner(&st);
  frame_list f = queued(st);
  ASSERT_EQ(f.size(), 9u);
  EXPECT_TRUE(std::regex_match(f[0].second, std::regex("OPT CRAM-MD5-[0-9a-f]{32}")));
  EXPECT_EQ(st.md5_used, 1);
  // The 32 hex digits matched above spell 16 bytes; the stored challenge is one byte longer.
  EXPECT_EQ(st.md5_challenge.size(), 17u);
  frame_list expect_mid = {{M_NUL, "SYS Test System"}, {M_NUL, "ZYZ Test Sysop"},
                           {M_NUL, "LOC Test Location"}, {M_NUL, "NDL TCP,IBN"}};
  EXPECT_EQ(frame_list(f.begin() + 1, f.begin() + 5), expect_mid);
  EXPECT_EQ(f[5].first, M_NUL);
  // Position 0 from rfind with a start of 0 means "begins with". The clock part varies from run to
  // run, so the format is checked in the BannerTime test.
  EXPECT_EQ(f[5].second.rfind("TIME ", 0), 0u);
  EXPECT_EQ(f[6], (std::pair<int, std::string>{M_NUL, std::string("VER kestd/") + KESTD_VERSION +
                                                          get_os_string() + " kestp/1.1"}));
  EXPECT_EQ(f[7], (std::pair<int, std::string>{M_ADR, " 2:5020/1@fidonet 2:5020/1.5@fidonet"}));
  EXPECT_EQ(f[8], (std::pair<int, std::string>{M_NUL, "OPT ND CRYPT"}));
  deinit_protocol(&st);

  // The same record is used again, so this half also shows that the first session's challenge and
  // md5_used do not carry over.
  no_MD5 = 1;
  init_protocol(&st, fds[0], nullptr);
  banner(&st);
  f = queued(st);
  EXPECT_EQ(f.size(), 8u);
  EXPECT_EQ(f[0].second, "SYS Test System");
  EXPECT_EQ(st.md5_used, 0);
  EXPECT_TRUE(st.md5_challenge.empty());
  deinit_protocol(&st);
}

// A calling session sends no CRAM-MD5 line, so the frames move up by one against the answering
// banner: SYS is frame 0, M_ADR is 6, and the OPT line, if there is one, is the last at 7. With no
// mode set the line is left out, not sent empty.
TEST_F(Session, CallingBannerOptLine) {
  struct Case {
    int nr, nd, crypt;
    const char* opt; // null: no OPT line
  } cases[] = {
      {0, 0, 0, nullptr},      {1, 0, 0, "OPT NR"},       {1, 1, 0, "OPT NR ND"},
      {0, 0, 1, "OPT CRYPT"}, {1, 1, 1, "OPT NR ND CRYPT"},
  };
  for (const Case& c : cases) {
    nodes_reset();
    node_info* n = node("2:5020/10@fidonet", "-");
    n->nr_mode = c.nr;
    n->nd_mode = c.nd;
    n->crypt_mode = c.crypt;
    session_state st;
    init_protocol(&st, fds[0], n);
    banner(&st);
    frame_list f = queued(st);
    EXPECT_EQ(f[0].second, "SYS Test System");
    EXPECT_EQ(f[6].first, M_ADR);
    if (c.opt) {
      ASSERT_EQ(f.size(), 8u);
      EXPECT_EQ(f[7].second, c.opt);
    } else {
      EXPECT_EQ(f.size(), 7u);
    }
    EXPECT_TRUE(st.md5_challenge.empty());
    deinit_protocol(&st);
  }
}

// POSIX TZ strings count westward, so "<+0530>-5:30" lies east of UTC: 21:30:05 plus 5:30 is
// 03:00:05 on the next day. The last two zones are on summer time in July, which makes EST5EDT
// -0400 and CET +0200. A one-digit day is padded with a space.
TEST(BannerTime, LocalTimeAndItsDistanceFromUtc) {
  const time_t t = 1783027805; // Thu, 2 Jul 2026 21:30:05 UTC
  struct Case {
    const char* tz;
    const char* text;
  } cases[] = {
      {"UTC0", "Thu,  2 Jul 2026 21:30:05 +0000"},
      {"<+0530>-5:30", "Fri,  3 Jul 2026 03:00:05 +0530"},
      {"<-0330>3:30", "Thu,  2 Jul 2026 18:00:05 -0330"},
      {"EST5EDT,M3.2.0,M11.1.0", "Thu,  2 Jul 2026 17:30:05 -0400"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "Thu,  2 Jul 2026 23:30:05 +0200"},
  };
  const char* saved = getenv("TZ");
  // Copied at once, because the setenv calls below may invalidate the pointer getenv returned.
  std::string old = saved ? saved : "";
  for (const Case& c : cases) {
    setenv("TZ", c.tz, 1);
    // Makes the C library read the changed TZ; without it a conversion may go on using the
    // previous zone.
    tzset();
    EXPECT_EQ(banner_time(t), c.text) << c.tz;
  }
  if (saved)
    setenv("TZ", old.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// The remote is named in one of three ways: "to" and the node's address for a call, "from" and the
// remote's address when an answering session has learned one, and "?" when it has not.
TEST_F(Session, ClosingLine) {
  node_info* n = node("2:5020/10@fidonet", "-");
  session_state st;
  init_protocol(&st, fds[0], n);
  st.tx_files = 3;
  st.rx_files = 1;
  st.tx_bytes = 12000;
  st.rx_bytes = 500;
  log_end_of_session("OK", &st);
  deinit_protocol(&st);

  // The record still held 3/1 files and 12000/500 bytes from the first session, so the zeros
  // expected below also check that the counters start again.
  init_protocol(&st, fds[0], nullptr);
  log_end_of_session("failed", &st);
  deinit_protocol(&st);

  init_protocol(&st, fds[0], nullptr);
  st.remote_akas.push_back(addr("2:5020/20@fidonet"));
  log_end_of_session("failed", &st);
  deinit_protocol(&st);

  std::string l = log();
  EXPECT_NE(l.find("done (to 2:5020/10@fidonet, OK, S/R: 3/1 (12000/500 bytes))"), std::string::npos);
  EXPECT_NE(l.find("done (?, failed, S/R: 0/0 (0/0 bytes))"), std::string::npos);
  EXPECT_NE(l.find("done (from 2:5020/20@fidonet, failed, S/R: 0/0 (0/0 bytes))"), std::string::npos);
}

// The dropped names are eight hex digits with .pkt, in either letter case. "abcd.pkt" has only
// four digits and is kept like an ordinary file.
TEST_F(Session, HalfReceivedPacketIsDroppedOtherFilesKept) {
  struct Case {
    const char* name;
    bool kept;
  } cases[] = {{"0000abcd.pkt", false}, {"0000ABCD.PKT", false}, {"archive.zip", true},
               {"abcd.pkt", true}};
  ftnaddress remote = addr("2:5020/20@fidonet");
  for (const Case& c : cases) {
    session_state st;
    init_protocol(&st, fds[0], nullptr);
    st.remote_akas.push_back(remote);
    st.inbound_dir = inbound_nonsecure;
    FILE* f = inb_fopen(c.name, 1000, 1700000000, &remote, 1, st.inbound_dir);
    ASSERT_NE(f, nullptr) << c.name;
    fputs("half of it", f);
    // The record takes over the open file here, so the test does not close it; deinit_protocol
    // then finds a transfer with 10 of its 1000 bytes written.
    st.rx_file.fp.reset(f);
    st.rx_file.netname = c.name;
    st.rx_file.size = 1000;
    st.rx_file.mtime = 1700000000;
    deinit_protocol(&st);
    size_t files = 0;
    for (auto& e : fs::directory_iterator(dir + "/tmp-in")) {
      (void)e;
      ++files;
    }
    // A kept partial accounts for two files in the temporary inbound, so zero means that both are
    // gone.
    EXPECT_EQ(files, c.kept ? 2u : 0u) << c.name;
    // Emptied for each case, or files kept by one would be counted in the next.
    fs::remove_all(dir + "/tmp-in");
    fs::create_directories(dir + "/tmp-in");
  }
  EXPECT_NE(log().find("0000abcd.pkt: partial .pkt"), std::string::npos);
}

// bsy_test gives 0 for an address that is locked and 1 for one that is free. ADR still returns 1
// with one of its two addresses busy, having locked the other, and deinit_protocol must release
// just that one.
TEST_F(Session, DeinitUnlocksTheLockedAddressesOnly) {
  session_state st;
  init_protocol(&st, fds[0], nullptr);
  char text[] = "2:5020/10@fidonet 2:5020/11@fidonet";
  ftnaddress busy = addr("2:5020/11@fidonet");
  ASSERT_EQ(bsy_add(&busy, 'b'), 1); // someone else's session, as far as the handler knows
  ASSERT_EQ(ADR(&st, text, static_cast<int>(strlen(text))), 1);
  ftnaddress ours = addr("2:5020/10@fidonet");
  EXPECT_EQ(bsy_test(&ours, 'b'), 0);
  deinit_protocol(&st);
  EXPECT_EQ(bsy_test(&ours, 'b'), 1);
  EXPECT_EQ(bsy_test(&busy, 'b'), 0);
  // The test took this lock itself, and deinit_protocol rightly left it, so it is removed here.
  bsy_remove(&busy, 'b');
}

TEST_F(Session, TooManyServersSendsBannerThenBusy) {
  protocol(fds[0], nullptr, nullptr, true);
  frame_list f = decode(peer_read_all());
  ASSERT_EQ(f.size(), 10u);
  EXPECT_EQ(f[0].second.rfind("OPT CRAM-MD5-", 0), 0u);
  EXPECT_EQ(f[8].second, "OPT ND CRYPT");
  EXPECT_EQ(f[9], (std::pair<int, std::string>{M_BSY, "Too many servers"}));
  std::string l = log();
  EXPECT_NE(l.find("too many servers"), std::string::npos);
  EXPECT_NE(l.find("done (?, failed, S/R: 0/0 (0/0 bytes))"), std::string::npos);
}

// The peer end stays open and silent, so neither data nor a hangup can end the session before the
// one-second timeout does. The lower bound leaves some room for timer rounding, the upper one for
// a slow machine.
TEST_F(Session, IdleTimeoutEndsTheCallAndCountsTheAttempt) {
  nettimeout = 1;
  tries = 5;
  node_info* n = node("2:5020/10@fidonet", "-");
  auto t0 = std::chrono::steady_clock::now();
  protocol(fds[0], n);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(secs, 0.9);
  EXPECT_LT(secs, 10.0);
  std::string l = log();
  EXPECT_NE(l.find("timeout!"), std::string::npos);
  EXPECT_NE(l.find("done (to 2:5020/10@fidonet, failed"), std::string::npos);
  // The try file holds the reason after its five-byte head.
  char base[FTNADDR_FILENAME_SIZE];
  ftnaddress_to_filename(base, &n->addr);
  std::ifstream tf(std::string(base) + ".try", std::ios::binary);
  std::string tryfile((std::istreambuf_iterator<char>(tf)), std::istreambuf_iterator<char>());
  // Must stop the test here, as substr(5) throws on a shorter string.
  ASSERT_GE(tryfile.size(), 5u);
  EXPECT_EQ(tryfile.substr(5), "Timeout!");
  // No poll is restored for a session that had nothing but hold traffic.
  EXPECT_FALSE(fs::exists(std::string(base) + ".flo"));
  // Our banner went out before the wait.
  frame_list f = decode(peer_read_all());
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f[0].second, "SYS Test System");
}

TEST_F(Session, RecordsOfFramesReadTogetherAreInTheLogBeforeTheLoopWaits) {
  // The records of frames read in one go may be written together, but the session never
  // waits for the remote with records of ours still unwritten.
  nettimeout = 30;
  // Both limits are well above the roughly 5 s (500 rounds of 10 ms) the peer thread polls for, so
  // records that appear meanwhile cannot come from a session ending by timeout.
  login_timeout = 30;
  std::vector<unsigned char> burst;
  for (const char* t : {"SYS Peer One", "ZYZ Peer Two", "LOC There", "NDL x"}) {
    std::string text(t);
    // The length includes the id byte: "NDL x" gives 6, so its head is 0x80 0x06.
    size_t n = text.size() + 1;
    burst.insert(burst.end(), {static_cast<unsigned char>(0x80 | (n >> 8)),
                               static_cast<unsigned char>(n & 0xff), M_NUL});
    burst.insert(burst.end(), text.begin(), text.end());
  }
  // Written by the peer thread and read here only after join, so no lock is needed. The text is a
  // copy taken before the shutdown, which keeps records written at the session's end out of the
  // check.
  bool seen = false;
  std::string seen_log;
  std::thread peer([&] {
    ASSERT_EQ(write(fds[1], burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
    for (int i = 0; i < 500 && !seen; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      seen_log = log();
      seen = seen_log.find("rcvd msg NUL NDL x") != std::string::npos;
    }
    shutdown(fds[1], SHUT_RDWR); // the session ends: the connection is gone
  });
  protocol(fds[0], nullptr);
  peer.join();
  ASSERT_TRUE(seen) << "the records were held over the wait";
  // Each search starts where the last match was found, so the records must also be in the order
  // sent.
  size_t at = 0;
  for (const char* t : {"rcvd msg NUL SYS Peer One", "rcvd msg NUL ZYZ Peer Two",
                        "rcvd msg NUL LOC There", "rcvd msg NUL NDL x"}) {
    size_t next = seen_log.find(t, at);
    ASSERT_NE(next, std::string::npos) << t;
    at = next;
  }
}

TEST_F(Session, LoginTimeCountsFromWhereTheServerStartedItsClock) {
  // An answering session whose login clock began before it (at the accept, before a TLS
  // handshake) has only what is left of login-timeout: here nothing, so it ends at its
  // first wait, whatever the remote does. The clock is set, not waited for.
  nettimeout = 300;
  login_timeout = 30;
  // 31 s ago against a limit of 30 s: the login time is already used up. The idle limit of 300 s
  // is far too long to be what ends the session.
  login_clock_start = mono_now() - 31;
  const double t0 = mono_now();
  protocol(fds[0], nullptr);
  const double secs = mono_now() - t0;
  // Put back so that a later session is not charged for time since this start.
  login_clock_start = 0;
  EXPECT_LT(secs, 10.0); // not the 30 s of a clock started by the session
  EXPECT_NE(log().find("login not complete after 30 s: session ended"), std::string::npos);
}

// Flushing at the end waits for the socket instead of spinning, and gives up when the
// peer stops reading for `timeout' seconds.
class Flush : public Session {
protected:
  // Own addresses 2 to 1499 join the two from the base fixture. At 17 to 20 bytes each with the
  // leading space they make 28892 bytes, which still fits one frame's 15-bit length (at most
  // 32767).
  void SetUp() override {
    Session::SetUp();
    for (int i = 2; i < 1500; ++i) { // an M_ADR of about 28 KB
      std::string a = "2:5020/" + std::to_string(i) + "@fidonet";
      add_own_address(addr(a.c_str()));
    }
    // Replaces the large buffers of the base fixture with ones far smaller than the M_ADR frame,
    // so the banner cannot be sent unless the peer reads.
    int small = 4096;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  }
};

TEST_F(Flush, SlowReaderGetsEverything) {
  std::vector<unsigned char> got;
  std::thread reader([&] {
    // Gives the session time to fill the socket buffers and have to wait before the first read.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < 500; ++i) {
      unsigned char buf[1024];
      ssize_t n = recv(fds[1], buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) got.insert(got.end(), buf, buf + n);
      frame_list f = decode(got);
      // At 1024 bytes a round the banner takes about 30 rounds, and the limit of 500 keeps a stuck
      // session from holding the reader for ever. M_BSY is the last frame sent, so a complete one
      // means that everything has arrived.
      if (!f.empty() && f.back().first == M_BSY) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  protocol(fds[0], nullptr, nullptr, true); // ends after its banner and M_BSY
  // The reader thread fills got without a lock, so it must have finished before got is decoded
  // here.
  reader.join();
  frame_list f = decode(got);
  ASSERT_EQ(f.size(), 10u);
  EXPECT_EQ(f[7].first, M_ADR);
  EXPECT_GT(f[7].second.size(), 25000u);
  EXPECT_EQ(f[9], (std::pair<int, std::string>{M_BSY, "Too many servers"}));
}

// Nobody reads fds[1], so the flush stalls once the small buffers are full and ends after
// nettimeout, here 1 s. The closing line must be logged even then.
TEST_F(Flush, GivesUpWhenThePeerStopsReading) {
  nettimeout = 1;
  auto t0 = std::chrono::steady_clock::now();
  protocol(fds[0], nullptr, nullptr, true);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(secs, 0.9);
  EXPECT_LT(secs, 5.0);
  EXPECT_NE(log().find("done (?, failed"), std::string::npos);
}

} // namespace
