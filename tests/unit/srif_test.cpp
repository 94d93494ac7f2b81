// srif_test.cpp - flag and exec rules, command macros, request processors, response lists.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/ftndom.hpp"
#include "config/readcfg.hpp"
#include "config/settings.hpp"
#include "events/srif.hpp"
#include "outbound/ftnq.hpp"
#include "testdir.hpp"
#include "util/raii.hpp"
#include "util/tools.hpp"
#include "test_addr.hpp"

namespace {

// Runs the event rules and the request file exchange against a temporary outbound and checks what
// they leave behind: command text, files, queue entries and log records. The fixture configures
// one domain, points the global evt_flags at the rules a test adds, and clears both afterwards.
// The tests follow a received file: evt_test and evt_run match its name, evt_cmdline fills in the
// command, run_args starts it, srif_fill writes the request information and parse_response turns
// the answer into queue entries. Rules have to be added in matching order, before the file is
// offered.
bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

// LoopbackPair - a connected TCP pair on 127.0.0.1; `local' is the session's socket.
struct LoopbackPair {
  // remote is filled last and only when the earlier steps worked, so a test needs to check remote
  // alone.
  UniqueFd listener, local, remote;
  LoopbackPair() {
    listener.reset(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // No port is set, so the kernel picks a free one at bind; getsockname writes it back into sa,
    // which the connect below then uses.
    if (bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(listener.get(), 1) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      return;
    local.reset(socket(AF_INET, SOCK_STREAM, 0));
    if (connect(local.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    // A single thread can connect before it accepts, because the kernel completes the connection
    // in the listen backlog.
    remote.reset(accept(listener.get(), nullptr, nullptr));
  }
};

class Events : public ::testing::Test {
protected:
  TestDir dir;
  // Owns the entries. evt_flags and the next fields are raw pointers to them, which stay valid
  // while the vector grows because each entry has its own allocation.
  std::vector<std::unique_ptr<evt_entry>> rules;
  ftnaddress akas[2] = {addr(2, 5020, 100, 0), addr(2, 5020, 100, 7)};
  std::string log = dir / "kestd.log";
  // Net and node in hexadecimal, four digits each: 5020 is 139c and 100 is 0064.
  std::string base = dir / "out/139c0064"; // outbound base name of akas[0]

  void SetUp() override {
    settings_reset();
    strnzcpy(logpath, log.c_str(), sizeof logpath);
    loglevel = 9;
    mkdir((dir / "out").c_str(), 0755);
    add_domain("fidonet", dir.path().c_str(), "out", 2, nullptr);
  }
  void TearDown() override {
    // TearDown runs before the members are destroyed, so the global list is cut off before rules
    // frees its entries.
    evt_flags = nullptr;
    ftndom_reset();
    settings_reset();
  }

  // rule - append a flag rule (flag != null) or an exec rule to evt_flags
  evt_entry* rule(const char* flag, const char* command, const char* pattern, int immediate) {
    auto e = std::make_unique<evt_entry>();
    e->next = nullptr;
    if (flag) e->flag_path = std::make_shared<const std::string>(flag);
    if (command) e->command = std::make_shared<const std::string>(command);
    e->pattern = pattern;
    e->count = 0;
    e->immediate = immediate;
    // The first rule becomes the list head and later ones hang behind the last, so list order is
    // call order. The raw pointer is stored before ownership moves into rules.
    if (rules.empty())
      evt_flags = e.get();
    else
      rules.back()->next = e.get();
    rules.push_back(std::move(e));
    return rules.back().get();
  }

  std::string logged() const { return read_file(log); }

  // entries - the queue walked from its head: "path action" per entry
  static std::vector<std::string> entries(const q_queue& q) {
    std::vector<std::string> out;
    for (q_item* e = q.head(); e; e = e->next)
      out.push_back(std::string(e->path) + " " + (e->action ? std::string(1, e->action) : "-"));
    return out;
  }
};

// The call passes protected 0 and listed 1, hence *P gives 0 and *L gives 1. *A takes at most one
// digit: *a12 is address 1 followed by a plain 2, *ax is address 0 followed by x, and *A5 with two
// addresses gives "-". An unknown macro or a lone asterisk stays as written, and so does *S here.
// A path with a blank refuses the command only when the command names the file; a bad host falls
// back to the peer address of the session, or to "-" without one.
TEST_F(Events, MacroTable) {
  LoopbackPair conn;
  ASSERT_TRUE(conn.remote);
  const int fd = conn.local.get();
  const char* ok = "/in/0000abcd.req";
  const char* blank = "/in/a b.req";
  struct Case {
    const char* command;
    const char* path;
    const char* host;
    int session;
    int count;
    const char* want; // null = refused
  } cases[] = {
      {"cmd *A1 *A5", ok, "", -1, 2, "cmd 2:5020/100.7@fidonet -"},
      {"cmd *a", ok, "", -1, 2, "cmd 2:5020/100@fidonet"},
      {"cmd *ax *a0", ok, "", -1, 2, "cmd 2:5020/100@fidonetx 2:5020/100@fidonet"},
      {"cmd *a *A1", ok, "", -1, 2, "cmd 2:5020/100@fidonet 2:5020/100.7@fidonet"},
      {"cmd *a12", ok, "", -1, 2, "cmd 2:5020/100.7@fidonet2"},
      {"cmd *A", ok, "", -1, 0, "cmd -"},
      {"*F *n *f", ok, "", -1, 2, "/in/0000abcd.req /in/0000abcd.req /in/0000abcd.req"},
      {"x*L*P*l*p", ok, "", -1, 2, "x1010"},
      {"**F *x *S *", ok, "", -1, 2, "*/in/0000abcd.req *x *S *"},
      {"cmd *F", blank, "", -1, 2, nullptr},
      {"cmd *N", "/in/$(x)", "", -1, 2, nullptr},
      {"cmd *A *P", blank, "", -1, 2, "cmd 2:5020/100@fidonet 0"},
      {"cmd *h", ok, "node.example", -1, 2, "cmd node.example"},
      {"cmd *H", ok, "", -1, 2, "cmd -"},
      {"cmd *H", ok, "bad host", -1, 2, "cmd -"},
      {"cmd *H", ok, "", fd, 2, "cmd 127.0.0.1"},
      {"cmd *H", ok, "x;y", fd, 2, "cmd 127.0.0.1"},
      {"cmd *H", ok, "-rf", fd, 2, "cmd 127.0.0.1"},
      {"cmd *H", ok, "a\\", fd, 2, "cmd 127.0.0.1"},
      {"cmd *H", ok, "", 0x7fff, 2, "cmd -"}, // no such descriptor
  };
  for (const Case& c : cases) {
    std::string out;
    int rc = evt_cmdline(out, c.command, c.path, akas, c.count, 0, 1, c.host, c.session);
    if (!c.want) {
      EXPECT_EQ(rc, 0) << c.command << " with " << c.path;
      continue;
    }
    EXPECT_EQ(rc, 1) << c.command;
    EXPECT_EQ(out, c.want) << c.command << " host '" << c.host << "'";
  }
  // an address text that is not plain digits, separators and a domain word stays out too
  ftnaddress odd = akas[0];
  strnzcpy(odd.domain, "a;b", sizeof odd.domain);
  std::string out;
  EXPECT_EQ(evt_cmdline(out, "cmd *A0", ok, &odd, 1, 0, 0, "", -1), 1);
  EXPECT_EQ(out, "cmd -");

  const std::string text = logged();
  EXPECT_NE(text.find("Invalid filename (/in/a b.req) received!"), std::string::npos);
  EXPECT_NE(text.find("Security problem. Execution aborted..."), std::string::npos);
}

// run_args hands the command to a shell, as the redirections show. Each path carries a character
// that means something to the shell, and the command names the file, so run_args must return 0
// before a shell starts.
TEST_F(Events, HostileTextNeverReachesTheShell) {
  const std::string pwned = dir / "PWNED";
  const std::string out = dir / "ran";
  const std::string touch_it = "touch " + pwned;
  const std::string paths[] = {
      "/in/a;" + touch_it,      "/in/$(" + touch_it + ")", "/in/`" + touch_it + "`",
      "/in/a " + pwned,         "/in/a|" + touch_it,       "/in/a\n" + touch_it,
      "/in/a&&" + touch_it,     "/in/>" + pwned,           "/in/'\"",
  };
  const std::string uses_file = "echo *F > " + out;
  for (const std::string& p : paths) {
    EXPECT_EQ(run_args(uses_file.c_str(), p.c_str(), akas, 2, 1, 1, "", -1), 0) << p;
    EXPECT_FALSE(exists(pwned)) << p;
    // The redirection alone would create this file, even if echo printed nothing, so its absence
    // shows that no shell was started.
    EXPECT_FALSE(exists(out)) << p;
  }
  // a command that does not name the file still runs, with the file kept out
  const std::string no_file = "echo *A *L > " + out;
  EXPECT_EQ(run_args(no_file.c_str(), paths[0].c_str(), akas, 2, 1, 1, "", -1), 1);
  EXPECT_EQ(read_file(out), "2:5020/100@fidonet 1\n");
  // a hostile host text is replaced, here by "-" (no session)
  const std::string host_cmd = "echo *H > " + out;
  for (const std::string& h : {"x;" + touch_it, "$(" + touch_it + ")", "`" + touch_it + "`"}) {
    EXPECT_EQ(run_args(host_cmd.c_str(), "/in/x.req", akas, 2, 1, 1, h.c_str(), -1), 1);
    EXPECT_EQ(read_file(out), "-\n");
    EXPECT_FALSE(exists(pwned)) << h;
  }
}

// Rules are tried in list order, and names match without regard to case. A matching flag rule ends
// the search: a deferred one counts the file until evt_set, an immediate one creates its flag at
// once. A matching exec rule does not end it, so the .req file meets rule 4, is then counted by
// rule 5, and evt_test returns 1 for the immediate command.
TEST_F(Events, FlagRulesImmediateAndDeferred) {
  const std::string deferred = dir / "toss.flg";
  const std::string now = dir / "tic.flg";
  rule(deferred.c_str(), nullptr, "*.pkt", 0);
  rule(nullptr, "cmd", "*.pkt", 1); // never reached: the deferred flag takes packets
  rule(now.c_str(), nullptr, "*.tic", 1);
  rule(nullptr, "cmd", "*.tic", 0);
  rule(nullptr, "cmd", "*.req", 1);
  rule(deferred.c_str(), nullptr, "*.req", 0);

  EXPECT_EQ(evt_test("/in/0000ABCD.PKT"), 0);
  EXPECT_EQ(evt_test("/in/0000abcd.pkt"), 0);
  EXPECT_EQ(rules[0]->count, 2);
  EXPECT_FALSE(exists(deferred));

  dir.write("tic.flg", "kept");
  EXPECT_EQ(evt_test("/in/A.TIC"), 0);
  EXPECT_EQ(read_file(now), "kept"); // an existing flag is left as it is
  std::remove(now.c_str());
  EXPECT_EQ(evt_test("/in/b.tic"), 0);
  EXPECT_TRUE(exists(now));

  // an immediate exec rule before the deferred flag is still the answer
  EXPECT_EQ(evt_test("/in/0001.REQ"), 1);
  EXPECT_EQ(rules[5]->count, 1);
  EXPECT_EQ(evt_test("/in/nothing.txt"), 0);

  evt_set();
  EXPECT_TRUE(exists(deferred));
  EXPECT_EQ(rules[0]->count, 0);
  EXPECT_EQ(rules[5]->count, 0);
  std::string text = logged();
  EXPECT_NE(text.find("got *.pkt (2), creating " + deferred), std::string::npos);
  EXPECT_NE(text.find("got *.tic, creating " + now), std::string::npos);
  EXPECT_NE(text.find("got *.req, starting cmd"), std::string::npos);
  EXPECT_EQ(text.find("got *.pkt, starting"), std::string::npos);

  std::remove(deferred.c_str());
  evt_set(); // nothing counted since
  EXPECT_FALSE(exists(deferred));
}

// The session argument picks the rules: with descriptor 0 only the immediate command runs, with
// EVT_NO_SESSION only the deferred one. The second call therefore adds a single line to the file.
TEST_F(Events, ExecRulesRunAtTheirMoment) {
  const std::string marks = dir / "marks";
  const std::string now = "echo now *F >> " + marks;
  const std::string later = "echo later *F >> " + marks;
  rule(nullptr, now.c_str(), "*.pkt", 1);
  rule(nullptr, later.c_str(), "*.pkt", 0);
  rule(nullptr, ("echo other >> " + marks).c_str(), "*.zip", 1);
  q_queue q;
  evt_run(q, "/in/A.PKT", akas, 2, 1, 1, "h", 0);
  EXPECT_EQ(read_file(marks), "now /in/A.PKT\n");
  evt_run(q, "/in/A.PKT", akas, 2, 1, 1, "h", EVT_NO_SESSION);
  EXPECT_EQ(read_file(marks), "now /in/A.PKT\nlater /in/A.PKT\n");
  EXPECT_TRUE(q.empty());
}

// A processor written as the operator would: it copies the request information file
// and answers with a response list naming three files, and some lines to ignore.
TEST_F(Events, RequestProcessorReadsSrifAndQueuesItsAnswer) {
  LoopbackPair conn;
  ASSERT_TRUE(conn.remote);
  const std::string copy = dir / "srif.copy";
  const std::string script = dir.write("freq.sh",
                                       "cp \"$1\" " + copy + "\n"
                                       "rsp=$(sed -n 's/^ResponseList //p' \"$1\")\n"
                                       "printf '+/f/a\\n=/f/b trailing words\\n-/f/c\\nx\\n\\n"
                                       " +/f/indented\\n+\\n' > \"$rsp\"\n");
  // The script is passed to sh because dir.write sets no execute permission. *s becomes the path
  // of the request information file, from which the script reads where to put its answer.
  rule(nullptr, ("sh " + script + " *s").c_str(), "*.req", 1);
  q_queue q;
  evt_run(q, "/in/00010002.REQ", akas, 2, 1, 0, "host.example", conn.local.get());

  // The protected argument is 1 and the listed one 0, which gives PROTECTED and UNLISTED. Each
  // address gets its own AKA line, in array order.
  EXPECT_EQ(read_file(copy), "Sysop sysop\n"
                             "AKA 2:5020/100@fidonet\n"
                             "AKA 2:5020/100.7@fidonet\n"
                             "Baud 115200\n"
                             "Time -1\n"
                             "RequestList /in/00010002.REQ\n"
                             "ResponseList " + base + ".rsp\n"
                             "RemoteStatus PROTECTED\n"
                             "SystemStatus UNLISTED\n"
                             "CallerID host.example\n"
                             "SessionType OTHER\n");
  // The queue comes out in reverse of the list, since each entry goes to the head. '+' gives no
  // action, '=' gives d and '-' gives a; a name ends at the first blank. Lines with another first
  // character, an indented line, an empty one and a bare '+' add nothing.
  EXPECT_EQ(entries(q), (std::vector<std::string>{"/f/c a", "/f/b d", "/f/a -"}));
  for (q_item* e = q.head(); e; e = e->next) {
    EXPECT_EQ(e->flavour, 'h');
    EXPECT_EQ(e->kind, 0);
    EXPECT_EQ(ftnaddress_cmp(&e->addr, &akas[0]), 0);
  }
  EXPECT_FALSE(exists(base + ".srf"));
  EXPECT_FALSE(exists(base + ".rsp"));
  EXPECT_NE(logged().find("executing `sh " + script + " " + base + ".srf'"), std::string::npos);
}

// A response list left over from an earlier run must never be taken as this run's answer.
TEST_F(Events, StaleResponseListIsNeverRead) {
  const std::string ran = dir / "ran";
  struct Case {
    const char* name;
    std::string command;
    const char* path;
    bool block_srf; // a directory where the request information file goes
    bool runs;
  } cases[] = {
      {"processor writes no list", "touch " + ran + " *S", "/in/1.req", false, true},
      {"request file cannot be written", "touch " + ran + " *S", "/in/1.req", true, false},
      {"refused for its path", "touch " + ran + " *F *S", "/in/a b.req", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // rule() makes a new head only when rules is empty, so the vector and the global pointer are
    // reset together for each case.
    rules.clear();
    evt_flags = nullptr;
    rule(nullptr, c.command.c_str(), "*.req", 0);
    dir.write("out/139c0064.rsp", "=/f/stale\n-/f/stale2\n");
    if (c.block_srf) mkdir((base + ".srf").c_str(), 0755);
    // Each case starts with its own log, so the searches below cannot hit a record of an earlier
    // case.
    std::remove(log.c_str());
    q_queue q;
    evt_run(q, c.path, akas, 2, 1, 1, "", EVT_NO_SESSION);
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(exists(ran), c.runs);
    // only a run that happened has its list looked for
    EXPECT_EQ(logged().find("parse_response: " + base + ".rsp: No such file or directory") !=
                  std::string::npos,
              c.runs);
    EXPECT_FALSE(exists(base + ".rsp"));
    if (c.block_srf) rmdir((base + ".srf").c_str());
    EXPECT_FALSE(exists(base + ".srf"));
    if (c.block_srf) {
      EXPECT_NE(logged().find("srif_fill: error"), std::string::npos);
    }
    std::remove(ran.c_str());
  }
}

// The request information file sits in the outbound, which other programs write too.
TEST_F(Events, RequestFileIsNeverWrittenThroughALinkOrAPipe) {
  alarm(10); // a pipe opened for writing would block for good
  const std::string srf = base + ".srf";
  const std::string target = dir.write("precious", "keep");
  ASSERT_EQ(symlink(target.c_str(), srf.c_str()), 0);
  // srif_fill has to refuse the link rather than follow it: it returns 0 and the target keeps its
  // content.
  EXPECT_EQ(srif_fill(srf.c_str(), akas, 2, "/in/1.req", "/x.rsp", 1, 1, "h"), 0);
  EXPECT_EQ(read_file(target), "keep");
  std::remove(srf.c_str());
  ASSERT_EQ(mkfifo(srf.c_str(), 0644), 0);
  EXPECT_EQ(srif_fill(srf.c_str(), akas, 2, "/in/1.req", "/x.rsp", 1, 1, "h"), 0);
  std::remove(srf.c_str());
  // An old regular file is still replaced.
  dir.write("out/139c0064.srf", std::string(5000, 'o'));
  // One address is passed, so Baud follows directly after the single AKA line. The old file held
  // 5000 bytes, so a size below 400 shows that no tail of it is left.
  EXPECT_EQ(srif_fill(srf.c_str(), akas, 1, "/in/1.req", "/x.rsp", 0, 0, ""), 1);
  EXPECT_EQ(read_file(srf).rfind("Sysop sysop\nAKA 2:5020/100@fidonet\nBaud", 0), 0u);
  EXPECT_LT(read_file(srf).size(), 400u);
  alarm(0);
}

TEST_F(Events, NoOutboundForTheRemote) {
  const std::string ran = dir / "ran";
  rule(nullptr, ("touch " + ran + " *S").c_str(), "*", 0);
  ftnaddress stranger = akas[0];
  strnzcpy(stranger.domain, "othernet", sizeof stranger.domain);
  char srf[MAXPATHLEN_K], rsp[MAXPATHLEN_K];
  EXPECT_EQ(mksrifpaths(&stranger, srf, rsp), 0);
  q_queue q;
  evt_run(q, "/in/1.req", &stranger, 1, 0, 0, "", EVT_NO_SESSION);
  EXPECT_FALSE(exists(ran));
  EXPECT_NE(logged().find("mksrifpaths: error"), std::string::npos);

  // A point gets a directory named after its node, with the point number in eight digits as the
  // file name.
  ASSERT_EQ(mksrifpaths(&akas[1], srf, rsp), 1);
  EXPECT_STREQ(srf, (base + ".pnt/00000007.srf").c_str());
  EXPECT_STREQ(rsp, (base + ".pnt/00000007.rsp").c_str());

  // names that would be cut are refused: both could become one file
  for (size_t parent_len : {4077u, 4078u}) {
    ftndom_reset();
    const std::string parent = "/" + std::string(parent_len - 1, 'p');
    add_domain("fidonet", parent.c_str(), "out", 2, nullptr); // base: parent + 13
    // The base adds 13 characters for /out/139c0064 and the suffix 4: a parent of 4077 gives 4094,
    // which fits, and one of 4078 gives 4095, which is refused.
    const bool fits = parent_len + 13 + 4 <= 4094;
    EXPECT_EQ(mksrifpaths(&akas[0], srf, rsp), fits ? 1 : 0) << parent_len;
    if (fits) {
      EXPECT_EQ(std::strlen(rsp), 4094u);
    }
  }
}

TEST_F(Events, ResponseListEdges) {
  q_queue q;
  parse_response(q, (dir / "missing.rsp").c_str(), &akas[0]);
  EXPECT_TRUE(q.empty());
  EXPECT_NE(logged().find("parse_response: " + dir / "missing.rsp" + ": No such file"),
            std::string::npos);

  // an entry longer than a path is kept would be cut into another file's name
  const std::string longest = "/" + std::string(4092, 'k'); // with '=' 4094 characters
  // The first entry has 4094 characters with its sign and is kept; the second has one more and is
  // dropped whole. The last line has no line feed but still counts, and the tab ends its name.
  const std::string rsp = dir.write("list.rsp", "=" + longest + "\n" + "=" + longest + "k\n" +
                                                    "+/f/last\tafter tab");
  parse_response(q, rsp.c_str(), &akas[1]);
  EXPECT_EQ(entries(q), (std::vector<std::string>{"/f/last -", longest + " d"}));
  EXPECT_NE(logged().find("entry too long, ignored"), std::string::npos);
}

} // namespace
