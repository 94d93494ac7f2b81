// handshake_test.cpp - the login handlers on a session record: addresses and locks,
// password bookkeeping, the plain and CRAM-MD5 checks, commands out of order, the
// calling side's answers, complete_login's modes and cipher, the banner lines read.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/ftndom.hpp"
#include "config/ftnnode.hpp"
#include "config/settings.hpp"
#include "ftn/ftnaddr.hpp"
#include "outbound/bsy.hpp"
#include "protocol/login_failure.hpp"
#include "protocol/md5b.hpp"
#include "protocol/protocol.hpp"
#include "util/tools.hpp"
#include "test_addr.hpp"

namespace fs = std::filesystem;

namespace {

using sent_list = std::vector<std::pair<int, std::string>>;

// Installed through set_bad_login_pause so that tests with refused logins do not sit through the
// real wait. TearDown puts the default back with a null pointer.
void no_pause() {}

// Every test gets its own directory tree, configuration and socket pair. The session record st
// sits on fds[0] and the test plays the remote on fds[1]. Handlers are run either directly with
// call, or through the frame layer with deliver, and the answers are read from the writer's queue
// with sent rather than from the socket.
class Handshake : public ::testing::Test {
protected:
  void SetUp() override {
    // Settings, domains and nodes are process-wide, so what an earlier test configured would leak
    // into this one. They are cleared before add_domain and add_own_address fill them again.
    settings_reset();
    ftndom_reset();
    nodes_reset();
    char tmpl[] = "/tmp/handshake_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    fs::create_directories(dir + "/outbound");
    fs::create_directories(dir + "/in");
    fs::create_directories(dir + "/in-unsec");
    add_domain("fidonet", dir.c_str(), "outbound", 2, nullptr);
    add_own_address(addr("2:5020/1@fidonet"));
    strnzcpy(inbound, (dir + "/in").c_str(), sizeof(inbound));
    strnzcpy(inbound_nonsecure, (dir + "/in-unsec").c_str(), sizeof(inbound_nonsecure));
    strnzcpy(logpath, (dir + "/log").c_str(), sizeof(logpath));
    loglevel = 9;
    set_bad_login_pause(no_pause);
    // A connected pair needs no port and no second process: bytes written to fds[1] are what the
    // session reads from fds[0].
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  }
  void TearDown() override {
    set_bad_login_pause(nullptr);
    // Tests that run several sessions call deinit_protocol themselves and clear started, which
    // keeps the record from being torn down twice here.
    if (started) deinit_protocol(&st);
    close(fds[0]);
    close(fds[1]);
    // The log path points into the directory removed on the next line, so it is blanked first and
    // no later log line is aimed at a file there.
    logpath[0] = 0;
    fs::remove_all(dir);
  }

  // start - a record on the answering side (node null) or calling node.
  void start(node_info* node = nullptr) {
    // Any earlier session must have been ended with deinit_protocol, because start does not check
    // for one. Global options and node records that matter to init_protocol or the handlers are
    // set by the tests before this call.
    init_protocol(&st, fds[0], node);
    started = true;
  }
  // The md values, as the tests below use them: 1 requires CRAM-MD5, -1 keeps to the plain
  // password, and 0 lets the answering side accept either while the calling side refuses to send a
  // real password without a challenge. The returned record can be changed further before start.
  node_info* node(const char* a, const char* pwd, int md = 0) {
    ftnaddress fa = addr(a);
    add_node(&fa, "127.0.0.1", pwd, '-', nullptr, nullptr, -1, -1, -1, md, 0);
    return get_node_info(&fa);
  }
  // call - a handler with a text it may change.
  int call(command_handler h, const std::string& text) {
    // The handler gets the text without its command byte. The buffer ends in a NUL that the length
    // does not count, so "secure" is passed as seven bytes with length 6.
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    return h(&st, buf.data(), static_cast<int>(text.size()));
  }
  // deliver - a command frame from the remote through the frame layer and its command
  // table, as a session gets it.
  int deliver(int code, const std::string& text) {
    // The command code is the first byte of the frame body, so it counts towards the frame length.
    return deliver_frame(true, std::string(1, static_cast<char>(code)) + text);
  }
  int deliver_frame(bool cmd, const std::string& body) {
    // The header is two bytes: the top bit marks a command and the other 15 bits hold the body
    // length, high byte first. M_ADR with "2:5020/10@fidonet" has a body of 1 + 17 = 18 bytes and
    // the header 80 12; the data frame "EVIL!" has 00 05. A body of 32768 bytes or more would
    // spill into the command bit.
    std::string f = {static_cast<char>((cmd ? 0x80 : 0) | (body.size() >> 8)),
                     static_cast<char>(body.size() & 0xff)};
    f += body;
    // The whole frame is in the socket before recv_block runs, so reader and writer can share one
    // thread. The result is 1 when the session goes on and 0 when it must end.
    EXPECT_EQ(write(fds[1], f.data(), f.size()), static_cast<ssize_t>(f.size()));
    return recv_block(&st);
  }
  // sent - the commands queued so far (the cipher must be off when they were queued).
  sent_list sent() {
    sent_list out;
    // Bytes 0 and 1 of a queued frame are the header, byte 2 is the command and the text starts at
    // byte 3. M_OK with "secure" has len 9, which leaves 9 - 3 = 6 characters of text.
    for (const queued_cmd& c : st.writer.queued_frames())
      out.emplace_back(c.bytes[2], std::string(reinterpret_cast<const char*>(c.bytes.data()) + 3,
                                               static_cast<size_t>(c.len) - 3));
    return out;
  }
  bool sent_has(int code, const std::string& text) {
    for (auto& c : sent())
      if (c.first == code && c.second == text) return true;
    return false;
  }
  std::string log() {
    std::ifstream in(dir + "/log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Puts a lock file in place without going through the session's own locking, so the session
  // finds the address taken by somebody else. The parent directory is made first because opening
  // an ofstream does not create it.
  void make_busy(const char* a) {
    ftnaddress fa = addr(a);
    char path[FTNADDR_FILENAME_SIZE];
    ftnaddress_to_filename(path, &fa);
    std::string p = std::string(path) + ".bsy";
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << "1\n";
  }
  // Uses the challenge held in st at this moment. It must therefore be called after banner has
  // made one on the answering side, or after an OPT line has brought one on the calling side. If
  // no digest can be built the result is an empty string.
  std::string challenge_digest(const char* pwd) {
    return MD_buildDigest(pwd, st.md5_challenge).value_or("");
  }

  std::string dir;
  int fds[2] = {-1, -1};
  session_state st;
  bool started = false;
};

TEST_F(Handshake, LockedAddressesFirstBusyOnesBehind) {
  start();
  make_busy("2:5020/20@fidonet");
  ASSERT_EQ(call(ADR, "2:5020/10@fidonet 2:5020/20@fidonet\t2:5020/30.4@fidonet"), 1);
  EXPECT_EQ(st.n_locked_akas, 2);
  EXPECT_EQ(st.remote_akas.size(), 3u);
  ASSERT_EQ(st.remote_akas.size(), 3u);
  char b[FTNADDR_STR_SIZE];
  EXPECT_STREQ(ftnaddress_to_str(b, &st.remote_akas[0]), "2:5020/10@fidonet");
  EXPECT_STREQ(ftnaddress_to_str(b, &st.remote_akas[1]), "2:5020/30.4@fidonet");
  EXPECT_STREQ(ftnaddress_to_str(b, &st.remote_akas[2]), "2:5020/20@fidonet");
  EXPECT_EQ(bsy_test(&st.remote_akas[0], 'b'), 0); // ours now
  EXPECT_TRUE(sent().empty());
}

// One malformed address, or one without a domain, refuses the whole list with M_ERR even if the
// others are good. Well-formed addresses of which none can be locked get M_BSY instead, and so
// does an empty list.
TEST_F(Handshake, AddressesThatCannotBeUsed) {
  struct Case {
    const char* text;
    int code;
    const char* reply;
  } cases[] = {
      {"2:5020/10", M_ERR, "Bad address"},
      {"2:5020/10@fidonet 5020/11", M_ERR, "Bad address"},
      {"2:5020/10@fidonet garbage", M_ERR, "Bad address"},
      {"2:5020/10@othernet", M_BSY, "No AKAs in common domains or all AKAs are busy"},
      {"2:5020/20@fidonet", M_BSY, "No AKAs in common domains or all AKAs are busy"},
      {"", M_BSY, "No AKAs in common domains or all AKAs are busy"},
  };
  make_busy("2:5020/20@fidonet");
  for (const Case& c : cases) {
    start();
    EXPECT_EQ(call(ADR, c.text), 0) << c.text;
    EXPECT_TRUE(sent_has(c.code, c.reply)) << c.text;
    deinit_protocol(&st);
    started = false;
  }
  EXPECT_NE(log().find("remote passed bad address: `2:5020/10@fidonet garbage'"), std::string::npos);
}

// One row of the password table: how the caller is listed, what it sends, and what must come back.
// md5_used is compared only where the expected login_state is secure.
struct PwdCase {
  const char* name;
  const char* node_pwd; // null: the caller is not listed
  int md_mode;
  bool challenge;       // we offered a challenge
  const char* text;     // "DIGEST:<pwd>" builds the digest of <pwd>
  int reply;            // M_OK or M_ERR
  const char* reply_text;
  login_result login_state;
  int md5_used;
};

// GoogleTest finds this by argument-dependent lookup and shows the row's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const PwdCase& c, std::ostream* os) { *os << c.name; }

// What the pause before an M_ERR saw: how often it ran, and whether an M_ERR was
// queued already.
int pauses = 0;
bool err_before_pause = false;
// The pause hook is a plain function without arguments, so the session it has to inspect is
// reached through this pointer.
session_state* paused_session = nullptr;
void counting_pause() {
  ++pauses;
  for (const queued_cmd& q : paused_session->writer.queued_frames())
    if (q.bytes[2] == M_ERR) err_before_pause = true;
}

// Extends the fixture with a pipe in the place of the server manager and a hook that records the
// pause. The session writes process ids to the pipe: the plain pid when it leaves the login, the
// negated pid for a wrong password.
class PwdCheck : public Handshake, public ::testing::WithParamInterface<PwdCase> {
protected:
  void SetUp() override {
    // The base SetUp comes first because it installs no_pause, which counting_pause then has to
    // replace.
    Handshake::SetUp();
    pauses = 0;
    err_before_pause = false;
    paused_session = &st;
    set_bad_login_pause(counting_pause);
    ASSERT_EQ(pipe(report), 0);
    login_report_fd = report[1];
  }
  void TearDown() override {
    // Closes the write end if the test stopped before it read the reports; after a full run this
    // second call finds nothing left to close or read.
    reports();
    close(report[0]);
    Handshake::TearDown();
  }
  // reports - what the session told the server manager (the write end closed: by the
  // session when it left the login, else here).
  std::vector<pid_t> reports() {
    // An unchanged login_report_fd means that the session has not closed the write end. It has to
    // be closed here, or the read loop would wait for ever instead of reaching the end of the
    // pipe. If the session did close it, a second close could hit a descriptor reused under the
    // same number.
    if (login_report_fd == report[1] && report[1] >= 0) close(report[1]);
    report[1] = -1;
    login_report_fd = -1;
    std::vector<pid_t> out;
    pid_t p;
    while (read(report[0], &p, sizeof p) == static_cast<ssize_t>(sizeof p)) out.push_back(p);
    return out;
  }
  int report[2] = {-1, -1};
};

// Runs one login on the answering side up to M_PWD, then compares the return code, the reply, the
// login state, the log, the pause and the reports with the row.
TEST_P(PwdCheck, Answer) {
  const PwdCase& c = GetParam();
  if (c.node_pwd) node("2:5020/10@fidonet", c.node_pwd, c.md_mode);
  no_MD5 = c.challenge ? 0 : 1;
  start();
  banner(&st);
  st.writer.drop_queued();
  ASSERT_EQ(call(ADR, "2:5020/10@fidonet"), 1);
  std::string text = c.text;
  // The challenge is new for each session, so the right digest cannot stand in the table and is
  // built only after banner. Seven is the length of "DIGEST:".
  if (text.rfind("DIGEST:", 0) == 0) text = challenge_digest(text.c_str() + 7);
  int rc = call(PWD, text);
  EXPECT_EQ(rc, c.reply == M_OK ? 1 : 0);
  EXPECT_TRUE(sent_has(c.reply, c.reply_text)) << (sent().empty() ? "" : sent().back().second);
  EXPECT_EQ(st.login_state, c.login_state);
  if (c.login_state == login_result::secure) { // how the password was proven
    EXPECT_EQ(st.md5_used == 1, c.md5_used == 1);
  }
  // The node's password must not reach the log, whether the login succeeds or fails.
  EXPECT_EQ(log().find("sesame"), std::string::npos);
  // a wrong password is reported as a failure and paid for before its M_ERR goes out;
  // a login that succeeds reports only that it left the login
  bool wrong = std::string(c.reply_text) == "Bad password";
  EXPECT_EQ(pauses, wrong ? 1 : 0);
  EXPECT_FALSE(err_before_pause);
  std::vector<pid_t> want;
  // A refusal for lack of MD5 is not a wrong password: the row RequiredButPlain expects M_ERR, no
  // pause and an empty report list.
  if (wrong) want.push_back(-getpid());
  if (c.reply == M_OK) want.push_back(getpid());
  EXPECT_EQ(reports(), want);
}

// Callers not listed are let in as non-secure whatever they send. For a listed node "-" counts as
// a wrong password, and so does a CRAM-MD5 text when no challenge was offered. The names become
// parts of test names, so they must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PwdCheck,
    ::testing::Values(
        PwdCase{"UnlistedDash", nullptr, 0, true, "-", M_OK, "non-secure", login_result::non_secure, 0},
        PwdCase{"UnlistedSendsPassword", nullptr, 0, true, "sesame", M_OK, "non-secure", login_result::non_secure, 0},
        PwdCase{"UnlistedSendsDigest", nullptr, 0, true, "DIGEST:sesame", M_OK, "non-secure", login_result::non_secure, 0},
        PwdCase{"Plain", "sesame", 0, false, "sesame", M_OK, "secure", login_result::secure, 0},
        PwdCase{"PlainCaseCounts", "sesame", 0, false, "SESAME", M_ERR, "Bad password", login_result::none, 0},
        PwdCase{"PlainWrong", "sesame", 0, true, "open", M_ERR, "Bad password", login_result::none, 0},
        PwdCase{"PlainDash", "sesame", 0, true, "-", M_ERR, "Bad password", login_result::none, 0},
        PwdCase{"Digest", "sesame", 0, true, "DIGEST:sesame", M_OK, "secure", login_result::secure, 1},
        PwdCase{"DigestWrong", "sesame", 0, true, "DIGEST:other", M_ERR, "Bad password", login_result::none, 0},
        PwdCase{"DigestWithoutChallenge", "sesame", 0, false, "CRAM-MD5-0123", M_ERR,
                "Bad password", login_result::none, 0},
        PwdCase{"RequiredButPlain", "sesame", 1, true, "sesame", M_ERR, "You must support MD5", login_result::none,
                0},
        PwdCase{"RequiredDigest", "sesame", 1, true, "DIGEST:sesame", M_OK, "secure", login_result::secure, 1}),
    [](const ::testing::TestParamInfo<PwdCase>& i) { return std::string(i.param.name); });

TEST_F(Handshake, NoSessionWithoutRandomBytesForTheChallenge) {
  node("2:5020/10@fidonet", "sesame");
  // A source that returns 0 stands for failing random bytes. It is process-wide and TearDown does
  // not restore it, so it is put back right after the last handler call.
  set_random_source([](unsigned char*, size_t) { return 0; });
  start();
  banner(&st);
  for (auto& c : sent()) EXPECT_EQ(c.second.find("CRAM-MD5-"), std::string::npos) << c.second;
  // refused before anything of the remote's is locked or a password could arrive
  EXPECT_EQ(call(ADR, "2:5020/10@fidonet"), 0);
  set_random_source(nullptr);
  EXPECT_TRUE(sent_has(M_ERR, "Cannot make a challenge, try again later"));
  EXPECT_EQ(st.n_locked_akas, 0);
  EXPECT_NE(log().find("no random bytes for the CRAM-MD5 challenge: session refused"),
            std::string::npos);
}

// The caller is not listed, so there is no password to check its digest against. The login still
// goes on and the digest leaves only a log line.
TEST_F(Handshake, UnexpectedDigestIsLogged) {
  start();
  banner(&st);
  ASSERT_EQ(call(ADR, "2:5020/10@fidonet"), 1);
  ASSERT_EQ(call(PWD, "CRAM-MD5-00112233445566778899aabbccddeeff"), 1);
  EXPECT_NE(log().find("unexpected password digest from the remote"), std::string::npos);
}

// The remote presents two addresses whose records hold different passwords. Knowing one of them
// must not open the session for both, so the plain text and the digest of either are refused.
TEST_F(Handshake, InconsistentPasswordsLogNobodyIn) {
  // Each attempt matches the password of one of the two addresses.
  for (std::string attempt : {"one", "two", "DIGEST:one", "DIGEST:two", "DIGEST:"}) {
    nodes_reset();
    node("2:5020/10@fidonet", "one");
    node("2:5020/11@fidonet", "two");
    start();
    banner(&st);
    ASSERT_EQ(call(ADR, "2:5020/10@fidonet 2:5020/11@fidonet"), 1);
    EXPECT_STREQ(st.session_pwd, "");
    // The loop variable is a copy, so it can be overwritten with the digest made for this round's
    // challenge.
    if (attempt.rfind("DIGEST:", 0) == 0) attempt = challenge_digest(attempt.c_str() + 7);
    EXPECT_EQ(call(PWD, attempt), 0) << attempt;
    EXPECT_TRUE(sent_has(M_ERR, "Bad password"));
    EXPECT_EQ(st.login_state, login_result::none);
    deinit_protocol(&st);
    started = false;
  }
  EXPECT_NE(log().find("inconsistent pwd settings for this node"), std::string::npos);
}

// The password "-" and an unlisted address both mean that no password is set, so neither conflicts
// with "one". A single proof of "one" makes the session with all four addresses secure.
TEST_F(Handshake, SameOrMissingPasswordsAreConsistent) {
  node("2:5020/10@fidonet", "one");
  node("2:5020/11@fidonet", "-");
  node("2:5020/12@fidonet", "one");
  start();
  ASSERT_EQ(call(ADR, "2:5020/10@fidonet 2:5020/11@fidonet 2:5020/12@fidonet 2:5020/13@fidonet"), 1);
  EXPECT_STREQ(st.session_pwd, "one");
  EXPECT_EQ(st.remote_listed, 1);
  EXPECT_EQ(call(PWD, "one"), 1);
  EXPECT_EQ(st.login_state, login_result::secure);
}

// The steps go through deliver, so that the refusals are tested as a session would meet them. Each
// step but the last must return 1, which shows that the sequence was valid up to the command that
// is out of place.
TEST_F(Handshake, OutOfOrderLoginCommandsEndTheSession) {
  node_info* called = node("2:5020/10@fidonet", "sesame", -1); // plain password: no challenge here
  struct Case {
    const char* name;
    bool calling;
    std::vector<std::pair<int, std::string>> steps; // the last one is refused
    const char* reply;
  } cases[] = {
      {"pwd before adr", false, {{M_PWD, "sesame"}}, "Unexpected M_PWD"},
      {"second adr", false, {{M_ADR, "2:5020/10@fidonet"}, {M_ADR, "2:5020/11@fidonet"}},
       "Unexpected M_ADR"},
      {"adr after the login", false,
       {{M_ADR, "2:5020/10@fidonet"}, {M_PWD, "sesame"}, {M_ADR, "2:5020/11@fidonet"}},
       "Unexpected M_ADR"},
      {"second pwd", false,
       {{M_ADR, "2:5020/10@fidonet"}, {M_PWD, "sesame"}, {M_PWD, "sesame"}},
       "Unexpected M_PWD"},
      {"ok on the answering side", false, {{M_ADR, "2:5020/10@fidonet"}, {M_OK, "secure"}},
       "Unexpected M_OK"},
      {"pwd on the calling side", true, {{M_ADR, "2:5020/10@fidonet"}, {M_PWD, "sesame"}},
       "Unexpected M_PWD"},
      {"ok before adr", true, {{M_OK, "secure"}}, "Unexpected M_OK"},
      {"second ok", true,
       {{M_ADR, "2:5020/10@fidonet"}, {M_OK, "secure"}, {M_OK, "secure"}},
       "Unexpected M_OK"},
  };
  for (const Case& c : cases) {
    start(c.calling ? called : nullptr);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      int rc = deliver(c.steps[i].first, c.steps[i].second);
      EXPECT_EQ(rc, i + 1 == c.steps.size() ? 0 : 1) << c.name << " step " << i;
    }
    EXPECT_TRUE(sent_has(M_ERR, c.reply)) << c.name;
    deinit_protocol(&st);
    started = false;
  }
}

TEST_F(Handshake, FileCommandsAndDataBeforeTheLoginAreRefused) {
  // A remote presents the address of a protected node and never proves it: whatever it
  // then offers or sends must not reach an inbound or a temporary pair of that node.
  node("2:5020/10@fidonet", "sesame");
  // The temporary inbound gets a directory of its own, so that a partly received file would show
  // up in the emptiness check at the end of each round.
  fs::create_directories(dir + "/tmp-in");
  strnzcpy(temp_inbound, (dir + "/tmp-in").c_str(), sizeof(temp_inbound));
  struct Case {
    int code; // -1: a data frame
    const char* text;
    const char* what;
  } cases[] = {
      {M_FILE, "planted.bin 5 1000000000 0", "M_FILE"},
      {M_GET, "planted.bin 5 1000000000 0", "M_GET"},
      {M_GOT, "planted.bin 5 1000000000", "M_GOT"},
      {M_SKIP, "planted.bin 5 1000000000", "M_SKIP"},
      {-1, "EVIL!", "data"},
  };
  for (const Case& c : cases) {
    start();
    banner(&st);
    ASSERT_EQ(deliver(M_NUL, "SYS intruder"), 1);
    ASSERT_EQ(deliver(M_ADR, "2:5020/10@fidonet"), 1);
    EXPECT_EQ(st.phase, session_phase::login);
    // Removes the banner from the queue. The comparison below is with the complete list, so it
    // also proves that nothing but the one M_ERR was queued.
    st.writer.drop_queued();
    int rc = c.code < 0 ? deliver_frame(false, c.text) : deliver(c.code, c.text);
    EXPECT_EQ(rc, 0) << c.what;
    EXPECT_EQ(sent(), (sent_list{{M_ERR, std::string(c.what) + " before the login is complete"}}));
    EXPECT_NE(log().find("remote sent " + std::string(c.what) +
                         " before the login was complete: session refused"),
              std::string::npos);
    EXPECT_EQ(st.login_state, login_result::none);
    deinit_protocol(&st);
    started = false;
    for (const char* d : {"/in", "/in-unsec", "/tmp-in"})
      EXPECT_TRUE(fs::is_empty(dir + d)) << c.what << d;
  }
}

// The calling side answers the remote's M_ADR with its password. With mode 0 and no challenge
// "sesame" is held back and the session ends, while "-" is sent because it gives nothing away.
// Mode -1 sends plain text even when a challenge was offered.
TEST_F(Handshake, CallingSideSendsItsPassword) {
  struct Case {
    const char* pwd;
    int md_mode;
    bool challenge;
    int rc;
    const char* sent_pwd; // null: no M_PWD; "DIGEST" = the digest of pwd
  } cases[] = {
      // a password never goes in the clear unless the node says -nomd
      {"sesame", 0, false, 0, nullptr},  {"-", 0, false, 1, "-"},
      {"sesame", 0, true, 1, "DIGEST"},  {"sesame", -1, true, 1, "sesame"},
      {"sesame", -1, false, 1, "sesame"}, {"sesame", 1, false, 0, nullptr},
      {"sesame", 1, true, 1, "DIGEST"},
  };
  for (const Case& c : cases) {
    nodes_reset();
    node_info* called = node("2:5020/10@fidonet", c.pwd, c.md_mode);
    start(called);
    if (c.challenge) {
      std::string opt = "OPT ND CRAM-MD5-" + std::string(32, 'a');
      // The challenge must arrive before M_ADR, since the handler of M_ADR decides how the
      // password is sent.
      ASSERT_EQ(call(NUL, opt), 1);
    }
    EXPECT_EQ(call(ADR, "2:5020/10@fidonet"), c.rc);
    if (!c.sent_pwd) {
      for (auto& s : sent()) EXPECT_NE(s.first, M_PWD);
    } else if (std::string(c.sent_pwd) == "DIGEST") {
      EXPECT_TRUE(sent_has(M_PWD, challenge_digest(c.pwd)));
      EXPECT_EQ(st.md5_used, 1);
    } else {
      EXPECT_TRUE(sent_has(M_PWD, c.sent_pwd));
      EXPECT_EQ(st.md5_used, 0);
    }
    deinit_protocol(&st);
    started = false;
  }
}

// The remote also offers 2:5020/11, which is free, but a call is of use only if the called address
// itself can be locked. The session ends before the password is sent.
TEST_F(Handshake, CallingSideNeedsTheCalledAddressLocked) {
  node_info* called = node("2:5020/10@fidonet", "sesame");
  make_busy("2:5020/10@fidonet");
  start(called);
  EXPECT_EQ(call(ADR, "2:5020/10@fidonet 2:5020/11@fidonet"), 0);
  EXPECT_NE(log().find("called 2:5020/10@fidonet, but remote has no such AKA"), std::string::npos);
  for (auto& s : sent()) EXPECT_NE(s.first, M_PWD);
}

// The session proves only the called node's password. Address 11 has another one and moves behind
// the locked part without a lock; 12 has none and may be served. Mode -1 lets the call go on
// without a challenge.
TEST_F(Handshake, CallingSideServesNoAddressWithAnotherPassword) {
  node_info* called = node("2:5020/10@fidonet", "sesame", -1);
  node("2:5020/11@fidonet", "other");
  node("2:5020/12@fidonet", "-");
  start(called);
  ASSERT_EQ(call(ADR, "2:5020/11@fidonet 2:5020/10@fidonet 2:5020/12@fidonet"), 1);
  EXPECT_EQ(st.n_locked_akas, 2);
  char b[FTNADDR_STR_SIZE];
  EXPECT_STREQ(ftnaddress_to_str(b, &st.remote_akas[0]), "2:5020/10@fidonet");
  EXPECT_STREQ(ftnaddress_to_str(b, &st.remote_akas[1]), "2:5020/12@fidonet");
  EXPECT_STREQ(ftnaddress_to_str(b, &st.remote_akas[2]), "2:5020/11@fidonet");
  EXPECT_EQ(bsy_test(&st.remote_akas[2], 'b'), 1); // not locked
}

// The word "secure" counts only if the called node has a password: with "-" the login stays
// non-secure whatever the remote says. CRYPT_ON follows only from a secure login, although all
// three rows offer the cipher on both sides.
TEST_F(Handshake, CallingSideFollowsTheTextOfOk) {
  struct Case {
    const char* pwd;
    const char* ok_text;
    login_result login_state;
    int crypt_bits;
  } cases[] = {
      {"sesame", "secure", login_result::secure, CRYPT_ON},
      {"sesame", "non-secure", login_result::non_secure, 0},
      {"-", "secure", login_result::non_secure, 0},
  };
  for (const Case& c : cases) {
    nodes_reset();
    node_info* called = node("2:5020/10@fidonet", c.pwd);
    called->crypt_mode = 1;
    start(called);
    ASSERT_EQ(call(NUL, "OPT CRYPT CRAM-MD5-" + std::string(32, 'b')), 1);
    ASSERT_EQ(call(ADR, "2:5020/10@fidonet"), 1);
    ASSERT_EQ(call(OK, c.ok_text), 1);
    EXPECT_EQ(st.login_state, c.login_state) << c.pwd << " " << c.ok_text;
    EXPECT_EQ(st.crypt_bits, c.crypt_bits) << c.pwd << " " << c.ok_text;
    deinit_protocol(&st);
    started = false;
  }
}

// The cipher takes all three: CRYPT from the remote, CRYPT on our side and a password proven by
// digest. If only the digest is lacking, the login still succeeds in the clear and the reason is
// logged.
TEST_F(Handshake, CipherNeedsSecureDigestAndBothSides) {
  struct Case {
    bool remote_crypt;
    const char* pwd; // what the caller sends ("DIGEST" = the digest)
    int crypt_bits;
    bool logged_md5_only;
  } cases[] = {
      {true, "DIGEST", CRYPT_ON, false},
      {true, "sesame", 0, true},
      {false, "DIGEST", 0, false},
  };
  for (const Case& c : cases) {
    nodes_reset();
    node("2:5020/10@fidonet", "sesame");
    start();
    banner(&st);
    if (c.remote_crypt) {
      ASSERT_EQ(call(NUL, "OPT CRYPT"), 1);
    }
    ASSERT_EQ(call(ADR, "2:5020/10@fidonet"), 1);
    std::string pwd = c.pwd;
    if (pwd == "DIGEST") pwd = challenge_digest("sesame");
    st.writer.drop_queued();
    ASSERT_EQ(call(PWD, pwd), 1);
    EXPECT_EQ(st.crypt_bits, c.crypt_bits);
    EXPECT_EQ(log().find("Crypt allowed only with MD5 authorization") != std::string::npos,
              c.logged_md5_only);
    // M_OK itself goes out in the clear.
    ASSERT_TRUE(st.writer.queued());
    EXPECT_EQ(st.writer.queued_frames().back().bytes[2], M_OK);
    if (c.crypt_bits == CRYPT_ON) {
      // The last argument of key_session tells the two ends apart: false gives the keys of the
      // answering side, true those of the caller. What one end enciphers with tx the other
      // deciphers with its rx.
      crypt_keys tx, rx;
      key_session(tx, rx, "sesame", false);
      EXPECT_EQ(memcmp(&tx, &st.tx_keys, sizeof(tx)), 0);
      EXPECT_EQ(memcmp(&rx, &st.rx_keys, sizeof(rx)), 0);
      msg_send2(&st, M_NUL, "after", nullptr); // enciphered from here on
      std::vector<unsigned char> f = st.writer.queued_frames().back().bytes;
      crypt_keys peer_rx, peer_tx;
      key_session(peer_tx, peer_rx, "sesame", true);
      // Eight bytes are the whole frame: two of header, one of command and the five letters of
      // "after". The header is enciphered as well, so deciphering starts at byte 0.
      decrypt_buf(f.data(), 8, peer_rx);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(f.data()) + 3, 5), "after");
    }
    deinit_protocol(&st);
    started = false;
    // The log is searched in each round, so the MD5 message of the second case would otherwise be
    // found again in the third.
    fs::remove(dir + "/log");
  }
}

// For the calling side NR comes on if either end wants it, but not with a remote at kestp/1.0. ND
// needs the wish of both ends and then gives nd_bits 3. Option words are compared exactly, so "nr"
// and an escaped "\x4eR" do not count.
TEST_F(Handshake, CompleteLoginModesAndInbound) {
  struct Case {
    bool nr_ours;
    bool nd_ours;
    const char* opt;
    const char* ver;
    nr_status nr_state;
    int nd_bits;
  } cases[] = {
      {true, false, "OPT CRYPT", "VER x kestp/1.1", nr_status::on, 0},
      {true, false, "OPT CRYPT", "VER x kestp/1.0", nr_status::off, 0},
      {false, false, "OPT NR", "VER x kestp/1.1", nr_status::on, 0},
      {true, true, "OPT NR ND", "VER x kestp/1.1", nr_status::on, 3},
      {true, true, "OPT NR", "VER x kestp/1.1", nr_status::on, 0},
      {false, false, "OPT nr nd", "VER x kestp/1.1", nr_status::off, 0},
      // an escape is not the letter it stands for; tabs still separate words
      {false, false, "OPT \\x4eR \\x4e\\x44", "VER x kestp/1.1", nr_status::off, 0},
      {false, true, "OPT CRYPT\tNR\tND", "VER x kestp/1.1", nr_status::on, 3},
  };
  for (const Case& c : cases) {
    nodes_reset();
    node_info* called = node("2:5020/10@fidonet", "-");
    called->nr_mode = c.nr_ours;
    called->nd_mode = c.nd_ours;
    start(called);
    ASSERT_EQ(call(NUL, c.ver), 1);
    ASSERT_EQ(call(NUL, c.opt), 1);
    ASSERT_EQ(call(ADR, "2:5020/10@fidonet"), 1);
    ASSERT_EQ(call(OK, "non-secure"), 1);
    EXPECT_EQ(st.nr_state, c.nr_state) << c.opt << " " << c.ver;
    EXPECT_EQ(st.nd_bits, c.nd_bits) << c.opt << " " << c.ver;
    EXPECT_STREQ(st.inbound_dir, inbound_nonsecure);
    EXPECT_EQ(st.batch_cmds, 0);
    deinit_protocol(&st);
    started = false;
  }
}

// An answering side offers compression before it knows who is calling, so a caller's -nocompress
// record leaves the offer in place and only keeps the mode off. On a call the node is known from
// the start and the offer itself is left out.
TEST_F(Handshake, CompressionModeNeedsBothOffersBeforeTheLogin) {
  struct Case {
    const char* name;
    int level;             // compress-level
    bool calling;
    bool nocompress;       // the remote's node record says -nocompress
    const char* opt;       // the remote's OPT line before the login ("" none)
    const char* late_opt;  // one after the login ("" none)
    const char* offer;     // what offer_compression gives
    bool on;
  } cases[] = {
      {"both offer, calling", 1, true, false, "OPT PLZ", "", " PLZ", true},
      {"both offer, answering", 9, false, false, "OPT ND PLZ", "", " PLZ", true},
      {"remote offers nothing", 1, true, false, "OPT ND", "", " PLZ", false},
      {"the word must be exact", 1, false, false, "OPT plz PLZX", "", " PLZ", false},
      {"level 0 offers nothing", 0, true, false, "OPT PLZ", "", "", false},
      {"level 0 answering", 0, false, false, "OPT PLZ", "", "", false},
      {"called node -nocompress", 1, true, true, "OPT PLZ", "", "", false},
      {"caller's record -nocompress", 1, false, true, "OPT PLZ", "", " PLZ", false},
      {"offered after the login", 1, false, false, "", "OPT PLZ", " PLZ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nodes_reset();
    compress_level = c.level;
    node_info* remote = node("2:5020/10@fidonet", "-");
    remote->nocompress = c.nocompress;
    start(c.calling ? remote : nullptr);
    EXPECT_STREQ(offer_compression(&st), c.offer);
    EXPECT_EQ((st.compress_bits & COMPRESS_OURS) != 0, c.offer[0] != 0);
    if (c.opt[0]) {
      ASSERT_EQ(call(NUL, c.opt), 1);
    }
    // The log keeps the lines of the earlier cases. Remembering its size here limits the search to
    // what this login writes.
    size_t before = log().size();
    ASSERT_EQ(call(ADR, "2:5020/10@fidonet"), 1);
    ASSERT_EQ(c.calling ? call(OK, "non-secure") : call(PWD, "-"), 1);
    if (c.late_opt[0]) {
      ASSERT_EQ(call(NUL, c.late_opt), 1);
    }
    EXPECT_EQ((st.compress_bits & COMPRESS_ON) != 0, c.on);
    std::string logged = log().substr(before);
    size_t at = logged.find("compressed data frames on");
    EXPECT_EQ(at != std::string::npos, c.on);
    if (c.on) {
      EXPECT_EQ(logged.find("compressed data frames on", at + 1), std::string::npos); // once
    }
    deinit_protocol(&st);
    started = false;
  }
}

// On a call the remote is known, so the banner can already carry the filtered list. When answering
// with a filter, M_ADR has to wait until the caller has shown its own address. A node's -akas list
// wins over the same-domain rule and keeps its own order.
TEST_F(Handshake, OwnAddressesShownToEachRemote) {
  add_domain("othernet", dir.c_str(), "othernet", 21, nullptr);
  add_own_address(addr("21:1/100@othernet"));
  add_own_address(addr("2:5020/100@fidonet"));
  const std::string all = " 2:5020/1@fidonet 21:1/100@othernet 2:5020/100@fidonet";
  struct Case {
    const char* name;
    bool same_domain;
    const char* akas;   // -akas of the remote's node, "" none
    bool calling;
    const char* remote; // the remote's address (the called node's on a call)
    const char* in_banner; // our M_ADR in the banner, null: none there
    const char* after;     // our M_ADR after the caller's, null: none then
  } cases[] = {
      {"all, calling", false, "", true, "21:1/5@othernet", all.c_str(), nullptr},
      {"all, answering", false, "", false, "21:1/5@othernet", all.c_str(), nullptr},
      {"same domain, calling", true, "", true, "21:1/5@othernet", " 21:1/100@othernet", nullptr},
      {"same domain, answering", true, "", false, "2:5020/5@fidonet", nullptr,
       " 2:5020/1@fidonet 2:5020/100@fidonet"},
      {"-akas, calling", true, "2:5020/100@fidonet", true, "21:1/5@othernet",
       " 2:5020/100@fidonet", nullptr},
      {"-akas, answering", false, "21:1/100@othernet,2:5020/1@fidonet", false,
       "2:5020/5@fidonet", nullptr, " 21:1/100@othernet 2:5020/1@fidonet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nodes_reset();
    present_akas_same_domain = c.same_domain;
    ftnaddress ra = addr(c.remote);
    node_link link;
    if (c.akas[0]) {
      std::vector<ftnaddress> list;
      std::string text = c.akas;
      // Splits the list at commas. For "21:1/100@othernet,2:5020/1@fidonet" (34 characters) end is
      // 17, then at is 18 and end is 34, since min turns npos into the size. Then at becomes 35
      // and the loop stops.
      for (size_t at = 0; at <= text.size();) {
        size_t end = std::min(text.find(',', at), text.size());
        list.push_back(addr(text.substr(at, end - at).c_str()));
        at = end + 1;
      }
      link.akas = list;
    }
    add_node(&ra, "127.0.0.1", "-", '-', nullptr, nullptr, -1, -1, -1, -1, 0, node_tls(), link);
    start(c.calling ? get_node_info(&ra) : nullptr);
    banner(&st);
    // Collects each queued M_ADR, so a repeated one would fail the comparison as well as a missing
    // one.
    auto adrs = [&] {
      std::vector<std::string> out;
      for (auto& f : sent())
        if (f.first == M_ADR) out.push_back(f.second);
      return out;
    };
    EXPECT_EQ(adrs(), c.in_banner ? std::vector<std::string>{c.in_banner}
                                  : std::vector<std::string>{});
    st.writer.drop_queued();
    ASSERT_EQ(call(ADR, c.remote), 1);
    EXPECT_EQ(adrs(), c.after ? std::vector<std::string>{c.after} : std::vector<std::string>{});
    deinit_protocol(&st);
    started = false;
  }
}

// The caller has no node record that could ask for ND, yet its own request is enough on the
// answering side. The kestp version is recognised as the second word after VER too.
TEST_F(Handshake, AnsweringSideHasNdForACallerAskingForIt) {
  start();
  ASSERT_EQ(call(NUL, "OPT NR ND"), 1);
  ASSERT_EQ(call(NUL, "VER other/1 kestp/1.1"), 1);
  ASSERT_EQ(call(ADR, "2:5020/10@fidonet"), 1);
  ASSERT_EQ(call(PWD, "-"), 1);
  EXPECT_EQ(st.nd_bits, 3);
  EXPECT_EQ(st.nr_state, nr_status::on);
}

// A node's own box is chosen before the login result is looked at, so it is used even for a
// non-secure session. Without a box only the login result decides, also for an address that is not
// listed.
TEST_F(Handshake, SelectInbound) {
  ftnaddress boxed = addr("2:5020/30@fidonet");
  std::string box = dir + "/box";
  add_node(&boxed, "-", "pw", '-', nullptr, box.c_str(), -1, -1, -1, 0, 0);
  node("2:5020/10@fidonet", "pw");
  ftnaddress plain = addr("2:5020/10@fidonet");
  ftnaddress unknown = addr("2:5020/99@fidonet");
  EXPECT_EQ(std::string(select_inbound(&boxed, login_result::non_secure)), box);
  EXPECT_STREQ(select_inbound(&plain, login_result::secure), inbound);
  EXPECT_STREQ(select_inbound(&plain, login_result::non_secure), inbound_nonsecure);
  EXPECT_STREQ(select_inbound(&unknown, login_result::secure), inbound);
}

// Banner texts come from the remote and are bounded and made printable: 200 characters of system
// name are cut to 120, and the control byte 1 is stored as the four characters \x01. A VER line
// without kestp leaves the version at 1.0, seen here as 100.
TEST_F(Handshake, BannerLinesOfTheRemote) {
  node_info* called = node("2:5020/10@fidonet", "-");
  start(called);
  ASSERT_EQ(call(NUL, "SYS " + std::string(200, 's')), 1);
  ASSERT_EQ(call(NUL, "ZYZ Some\001One"), 1);
  ASSERT_EQ(call(NUL, "LOC Moscow"), 1);
  ASSERT_EQ(call(NUL, "VER other/2.0"), 1);
  EXPECT_EQ(st.remote_major * 100 + st.remote_minor, 100);
  EXPECT_EQ(std::string(st.remote_sysname), std::string(120, 's'));
  EXPECT_STREQ(st.remote_sysop, "Some\\x01One");
  EXPECT_STREQ(st.remote_location, "Moscow");

  ASSERT_EQ(call(NUL, "OPT CRAM-MD5-" + std::string(32, 'A')), 1);
  // The 32 hexadecimal digits, in upper or lower case, give 16 bytes. They are stored from index
  // 1, which makes the size 17.
  ASSERT_EQ(st.md5_challenge.size(), 17u);
  EXPECT_EQ(st.md5_challenge[1], 0xaa);
  // A later CRAM- word that holds no MD5 challenge leaves none: the last one counts.
  ASSERT_EQ(call(NUL, "OPT CRAM-MD5-" + std::string(32, 'a') + " CRAM-SHA1-00"), 1);
  EXPECT_TRUE(st.md5_challenge.empty());
}

// Round 0 switches MD5 off globally against a node that requires it; round 1 leaves it on globally
// but the node declines it. In both the challenge is dropped and the plain password is sent.
TEST_F(Handshake, ChallengeIgnoredWhenMd5IsOff) {
  for (int mode : {0, 1}) {
    nodes_reset();
    // -m, even for a node that wants CRAM-MD5; or a node that never uses it
    node_info* called = node("2:5020/10@fidonet", "sesame", mode == 1 ? -1 : 1);
    no_MD5 = mode == 0;
    start(called);
    ASSERT_EQ(call(NUL, "OPT CRAM-MD5-" + std::string(32, 'a')), 1);
    EXPECT_TRUE(st.md5_challenge.empty());
    ASSERT_EQ(call(ADR, "2:5020/10@fidonet"), 1);
    EXPECT_TRUE(sent_has(M_PWD, "sesame"));
    EXPECT_EQ(st.md5_used, 0); // a plain password proves nothing by CRAM-MD5
    called->crypt_mode = 1;
    // Both cipher offers are set by hand, so the missing digest is the one thing left that can
    // keep the cipher off when M_OK completes the login.
    st.crypt_bits = CRYPT_OURS | CRYPT_REMOTE;
    ASSERT_EQ(call(OK, "secure"), 1);
    EXPECT_EQ(st.crypt_bits, 0);
    deinit_protocol(&st);
    started = false;
  }
}

// Both handlers return 0, which ends the session, and log the remote's text. Its carriage return
// appears as \x0d, so the remote cannot break up a log line.
TEST_F(Handshake, RemoteErrorAndBusyEndTheSession) {
  start();
  EXPECT_EQ(call(RError, "Bad password\r"), 0);
  EXPECT_EQ(call(BSY, "Too many servers"), 0);
  std::string l = log();
  EXPECT_NE(l.find("rerror: Bad password\\x0d"), std::string::npos);
  EXPECT_NE(l.find("got M_BSY: Too many servers"), std::string::npos);
}

} // namespace
