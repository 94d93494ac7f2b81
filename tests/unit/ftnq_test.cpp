// ftnq_test.cpp - the outbound scan, the summary, the session queue and its order
#include "outbound/ftnq.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "outbound_fixture.hpp"

// Name queries for "localhost" made by this test program: the resolver is wrapped here
// and passes every query on to the system's.
static int localhost_queries = 0;

// Defined in the test executable, this wrapper is found before the C library's function when
// symbols are bound, so lookups made by the code under test pass through it and can be counted.
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
  using real_fn = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  // RTLD_NEXT looks for the symbol in the objects after this one; a plain lookup could find this
  // wrapper again and recurse without end. The static keeps the result, so the search runs once.
  static auto real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
  // getaddrinfo accepts a null node when a service is given, so the pointer is checked before
  // strcmp reads it.
  if (node && !std::strcmp(node, "localhost")) ++localhost_queries;
  return real(node, service, hints, res);
}

namespace {

class Ftnq : public OutboundFixture {
protected:
  // The time build_tree writes into 13940036.hld. It is kept because the summary test must print
  // the same second that was stored.
  time_t held_until = 0;

  // build_tree - several domains and zones, points, upper-case names, malformed names
  void build_tree() {
    add_domain("amiganet", (root + "/ami").c_str(), "amiga", 39, nullptr);
    // The file names below carry net and node as four hex digits each: 13940034 is 0x1394 = 5012
    // and 0x0034 = 52, so it belongs to 2:5012/52. The nodes listed here are the ones whose files
    // the scans are expected to report.
    for (const char* a : {"2:5012/52@fidonet", "2:5012/52.1@fidonet", "2:5012/52.2@fidonet",
                          "2:5012/53@fidonet", "2:5012/54@fidonet", "3:1/2@fidonet", "3:1/3@fidonet",
                          "10:1/2@fidonet", "39:1/1@amiganet"})
      node(a);
    const std::string fido = root + "/fido";
    // Two packets whose names differ in the case of the extension alone: the queue must list both,
    // while the summary shows the better flavour, C.
    put(ob + "/13940034.CUT", "C packet");
    put(ob + "/13940034.cut", "c packet");
    put(ob + "/13940034.hlo");
    put(ob + "/13940034.stc", "/some/file 123 456\n");
    put(ob + "/13940035.req", "files\n");
    put(ob + "/13940035.hld", "soon"); // not a number: expired
    put(ob + "/13940036.OUT", "O packet");
    // An hour ahead, so the hold is still in force however slowly the test runs.
    held_until = std::time(nullptr) + 3600;
    put(ob + "/13940036.hld", std::to_string(held_until));
    // Inside a .pnt directory the eight hex digits are the point number, and the directory name
    // gives the node: this file is for 2:5012/52.1.
    put(ob + "/13940034.pnt/00000001.flo");
    put(ob + "/13940034.pnt/00000002.DUT");
    // malformed names and unknown extensions are ignored
    put(ob + "/1394003.out");
    put(ob + "/13940034.out.bak");
    put(ob + "/13940034.xyz");
    put(ob + "/1394zz34.out");
    put(ob + "/13940034.try", std::string("\0\0\1\0\0", 5));
    // a node nobody listed, and no default node: ignored by the full scan
    put(ob + "/0000ffff.flo");
    // the default zone with an extension is not scanned; other zones in any case are
    put(fido + "/outbound.002/13940037.out");
    put(fido + "/outbound.003/00010002.hut");
    // The extension is the zone in hex, so 00a is zone 10 and the file belongs to 10:1/2.
    put(fido + "/OUTBOUND.00a/00010002.ilo");
    put(fido + "/outbound.x03/00010002.out");
    put(fido + "/outbound.003.bak/00010003.out");
    put(root + "/ami/amiga/00010001.clo");
  }
};

// hold_text - the summary's hold note for a time
std::string hold_text(time_t t) {
  // The finished text has 33 characters (13 before the date, 19 for date and time, one bracket),
  // well within the buffer. strftime would return 0 and leave the contents unspecified if it did
  // not fit.
  char buf[64];
  struct tm tm;
  localtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, " (hold until %Y/%m/%d %H:%M:%S)", &tm);
  return buf;
}

TEST_F(Ftnq, SummaryOfAFixtureOutbound) {
  build_tree();
  q_scan(Q_SUMMARY);
  // The two letters are the node's mail and file flavours, with '-' for none. For 2:5012/52 the
  // packets C and c rank to C, and its .hlo and .stc entries give h, hence "Ch".
  EXPECT_EQ(captured([](FILE* f) { q_list(f, Q_SUMMARY); }),
            "$ -c 39:1/1@amiganet\n"
            "  Ch 2:5012/52@fidonet\n"
            "  -f 2:5012/52.1@fidonet\n"
            "  D- 2:5012/52.2@fidonet\n"
            "  -h 2:5012/53@fidonet\n"
            "  O- 2:5012/54@fidonet" +
                hold_text(held_until) +
                "\n"
                "  h- 3:1/2@fidonet\n"
                "  -i 10:1/2@fidonet\n");
  // the expired hold file went, the one in the future stays
  EXPECT_FALSE(exists(ob + "/13940035.hld"));
  EXPECT_TRUE(exists(ob + "/13940036.hld"));

  // calls in flavour order; the held node and hold-only traffic are never called
  std::vector<std::string> calls;
  // The loop relies on q_next_node not offering a node again once it has been returned; otherwise
  // it would not end.
  while (node_info* n = q_next_node()) {
    char text[FTNADDR_STR_SIZE];
    calls.push_back(ftnaddress_to_str(text, &n->addr));
  }
  // The best flavours of these nodes are i, C, c, D and f, which is their order in prio. 2:5012/54
  // has an O packet and would come before 2:5012/52.1 but for its hold.
  EXPECT_EQ(calls, (std::vector<std::string>{"10:1/2@fidonet", "2:5012/52@fidonet",
                                             "39:1/1@amiganet", "2:5012/52.2@fidonet",
                                             "2:5012/52.1@fidonet"}));

  // q_free clears every node's scan state
  q_free(Q_SUMMARY);
  EXPECT_EQ(captured([](FILE* f) { q_list(f, Q_SUMMARY); }), "");
  ftnaddress held = addr("2:5012/54@fidonet");
  // The node record outlives q_free; the hold taken from the .hld file goes back to zero together
  // with the flavours.
  EXPECT_EQ(get_node_info(&held)->hold_until, 0);
}

TEST_F(Ftnq, QueueOfAFixtureOutbound) {
  build_tree();
  q_queue q;
  q_scan(q);
  std::string listing = captured([&](FILE* f) { q_list(f, q); });
  // Directory reading order is not fixed, so lines are compared without regard to order. A
  // multiset, unlike a set, still shows an entry queued twice.
  std::multiset<std::string> lines;
  // Each pass cuts the text up to the next newline and resumes one past it; the empty remainder
  // after the last newline is not inserted.
  for (size_t at = 0, nl; (nl = listing.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.insert(listing.substr(at, nl - at));
  const std::string fido = root + "/fido";
  // The middle column joins flavour, action and kind, so "Cdm" is flavour C, action d, kind m. The
  // size is 0 even for packets that have contents, whereas the status entry shows the 123 read
  // from its line.
  std::multiset<std::string> want = {
      "2:5012/52@fidonet    Cdm        0 " + ob + "/13940034.CUT",
      "2:5012/52@fidonet    cdm        0 " + ob + "/13940034.cut",
      "2:5012/52@fidonet    hdl        0 " + ob + "/13940034.hlo",
      "2:5012/52@fidonet    h-s      123 /some/file",
      "2:5012/53@fidonet    hsr        0 " + ob + "/13940035.req",
      "2:5012/54@fidonet    Odm        0 " + ob + "/13940036.OUT",
      "2:5012/52.1@fidonet  fdl        0 " + ob + "/13940034.pnt/00000001.flo",
      "2:5012/52.2@fidonet  Ddm        0 " + ob + "/13940034.pnt/00000002.DUT",
      "3:1/2@fidonet        hdm        0 " + fido + "/outbound.003/00010002.hut",
      "10:1/2@fidonet       idl        0 " + fido + "/OUTBOUND.00a/00010002.ilo",
      "39:1/1@amiganet      cdl        0 " + root + "/ami/amiga/00010001.clo",
  };
  EXPECT_EQ(lines, want);
  EXPECT_EQ(q.size(), want.size());
  // the status entry keeps its stored time
  for (q_item* e = q.head(); e; e = e->next) {
    if (e->kind == 's') {
      EXPECT_EQ(e->time, 456);
    }
  }
  q_free(q);
  EXPECT_TRUE(q.empty());
}

TEST_F(Ftnq, SessionScanTakesOnlyTheRemoteAddresses) {
  build_tree();
  // 2:0/65535 is listed nowhere: the full scan passes it over, a session for it does not
  ftnaddress addrs[] = {addr("2:0/65535@fidonet"), addr("2:5012/52.2@fidonet"),
                        addr("2:5012/52@othernet")};
  q_queue q;
  q_scan_addrs(q, addrs, 3);
  std::set<std::string> paths;
  for (q_item* e = q.head(); e; e = e->next) paths.insert(e->path);
  // The point gets its own file and none of its node's, and 2:5012/52@othernet gets nothing, so
  // both point and domain take part in the match.
  EXPECT_EQ(paths, (std::set<std::string>{ob + "/0000ffff.flo",
                                          ob + "/13940034.pnt/00000002.DUT"}));

  q_queue all;
  q_scan(all);
  for (q_item* e = all.head(); e; e = e->next) EXPECT_STRNE(e->path, (ob + "/0000ffff.flo").c_str());
}

// better_flavour keeps whichever flavour stands earlier in prio, in either argument position: i
// beats C, o beats F and D beats d. Zero loses to a real flavour from both sides.
TEST_F(Ftnq, FlavourRanking) {
  struct Case {
    int held, candidate, want;
  } cases[] = {
      {'c', 'C', 'C'}, {'C', 'c', 'C'}, {'i', 'C', 'i'}, {'I', 'i', 'I'}, {0, 'h', 'h'},
      {'h', 0, 'h'},   {'o', 'f', 'o'}, {'F', 'o', 'o'}, {'d', 'D', 'D'}, {'H', 'h', 'H'},
  };
  for (const Case& c : cases)
    EXPECT_EQ(better_flavour(c.held, c.candidate), c.want) << char(c.held) << char(c.candidate);
  // prio order, no flavour last
  for (int i = 0; prio[i]; ++i) EXPECT_EQ(flavour_rank(prio[i]), i);
  // Twelve lies behind the real flavours, whose ranks start at 0, so a node or entry without a
  // flavour sorts after them.
  EXPECT_EQ(flavour_rank(0), 12);
}

TEST_F(Ftnq, SelectNextFileOrder) {
  ftnaddress a = addr("2:5020/10@fidonet"), b = addr("2:5020/11@fidonet");
  put(root + "/st", "/stored/name 5 6\n");
  q_queue q;
  q_add_file(q, "/x/1.flo", &a, 'f', 'd', 'l');
  q_add_file(q, "/x/2.out", &a, 'o', 'd', 'm');
  // A status file is read when it is added: the entry's path becomes /stored/name, the name inside
  // the file, and that is what the order below shows.
  q_add_file(q, (root + "/st").c_str(), &a, 'h', 0, 's');
  q_add_file(q, "/x/3.clo", &a, 'c', 'd', 'l');
  q_add_file(q, "/x/4.CLO", &a, 'C', 'd', 'l');
  q_add_file(q, "/x/5.hut", &a, 'h', 'd', 'm');
  q_add_file(q, "/x/6", &a, 0, 'd', 0);
  q_add_file(q, "/x/7", nullptr, 'f', 'a', 0); // the empty address matches every node
  q_add_file(q, "/x/8.iut", &b, 'i', 'd', 'm');
  q_add_file(q, "/x/9.flo", &a, 'f', 'd', 'l');

  ftnaddress remote[] = {a, b};
  std::vector<std::string> order;
  while (q_item* e = select_next_file(q, remote, 2)) order.push_back(e->path);
  // For the first address the status entry leads despite its h, then packets o and h go ahead of
  // even the C file. Equal flavours come newest first: 9, 7, 1. The second address waits until the
  // first has nothing left, so its i packet is last.
  EXPECT_EQ(order, (std::vector<std::string>{"/stored/name", "/x/2.out", "/x/5.hut", "/x/4.CLO",
                                             "/x/3.clo", "/x/9.flo", "/x/7", "/x/1.flo", "/x/6",
                                             "/x/8.iut"}));
  // everything handed out stays in the list, marked
  EXPECT_EQ(q.size(), 10u);
  for (q_item* e = q.head(); e; e = e->next) EXPECT_EQ(e->sent, 1);
  // q_list leaves out entries marked as sent, so the listing is empty although ten entries remain.
  EXPECT_EQ(captured([&](FILE* f) { q_list(f, q); }), "");
}

// reference_pick - the order rule walked literally: per address, the first unsent status
// entry, else the first packet of each flavour in prio order, else the first entry of each
// flavour in prio order, else (no flavour, or one outside the table) the first entry left
q_item* reference_pick(const q_queue& q, const ftnaddress* addrs, int n) {
  const ftnaddress empty = ftnaddress_empty();
  for (int i = 0; i < n; ++i) {
    // The address test is tried for one remote address at a time, so an entry with the empty
    // address is taken under the first address that reaches it.
    auto mine = [&](const q_item* e) {
      return !e->sent && (ftnaddress_cmp(&e->addr, &empty) == 0 ||
                          ftnaddress_cmp(&e->addr, &addrs[i]) == 0);
    };
    // New entries go in at the head, so walking from there finds the newest match first.
    for (q_item* e = q.head(); e; e = e->next)
      if (mine(e) && e->kind == 's') return e;
    // Flavour is the outer loop: a better flavour deep in the list wins over a newer entry with a
    // worse one.
    for (const char* f = prio; *f; ++f)
      for (q_item* e = q.head(); e; e = e->next)
        if (mine(e) && e->kind == 'm' && e->flavour == *f) return e;
    for (const char* f = prio; *f; ++f)
      for (q_item* e = q.head(); e; e = e->next)
        if (mine(e) && e->flavour == *f) return e;
    // What can still match here has flavour 0 or a letter missing from prio, such as the 'x' used
    // by the random test.
    for (q_item* e = q.head(); e; e = e->next)
      if (mine(e)) return e;
  }
  return nullptr;
}

TEST_F(Ftnq, SelectNextFileFollowsTheOrderRuleWhileTheQueueGrows) {
  // random additions (several addresses, one in another spelling of its domain, and the
  // empty address) mixed with picks for random remotes, as boxes rescanned between
  // batches and request responses add entries to a queue already being sent
  const ftnaddress pool[] = {addr("2:5020/10@fidonet"), addr("2:5020/10@FidoNet"),
                             addr("2:5020/11@fidonet"), addr("2:5020/10.1@fidonet"),
                             ftnaddress_empty()};
  const char kinds[] = {'m', 'l', 'r', 's', 0};
  const char flavours[] = "IiCcDdOoFfHhx";
  // The fixed seed makes every run take the same steps, so the step number in a failure message
  // can be reproduced.
  std::mt19937 rng(4242);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  q_queue q;
  int picked = 0;
  for (int step = 0; step < 2500; ++step) {
    // About six steps in ten add and four pick, so the queue keeps growing while entries are being
    // marked as sent.
    if (pick(10) < 6) {
      // The item is built by hand and passed to q.add, so a kind 's' entry needs no status file on
      // disk, as it would with q_add_file.
      q_item proto{};
      proto.addr = pool[pick(5)];
      proto.kind = kinds[pick(5)];
      // One entry in fourteen gets no flavour; the others draw from 13 letters, the last of which,
      // 'x', is outside the table.
      proto.flavour = pick(14) == 13 ? 0 : flavours[pick(13)];
      proto.action = 'd';
      std::snprintf(proto.path, sizeof proto.path, "/x/%d", step);
      q.add(proto);
      continue;
    }
    ftnaddress remote[3];
    const int n = 1 + pick(3);
    for (int i = 0; i < n; ++i) remote[i] = pool[pick(4)];
    // The reference must be asked first: it changes nothing, while select_next_file marks its
    // result as sent and would alter the answer.
    q_item* want = reference_pick(q, remote, n);
    q_item* got = select_next_file(q, remote, n);
    ASSERT_EQ(got, want) << "step " << step;
    if (got) ++picked;
  }
  // pool[1] is left out on purpose: its entries can be drained here only if the comparison treats
  // FidoNet and fidonet as one domain.
  const ftnaddress all[] = {pool[0], pool[2], pool[3]};
  while (q_item* want = reference_pick(q, all, 3)) {
    ASSERT_EQ(select_next_file(q, all, 3), want);
    ++picked;
  }
  EXPECT_EQ(select_next_file(q, all, 3), nullptr);
  // Together with the sent marks, equal counts show that each entry was handed out exactly once.
  EXPECT_EQ(static_cast<size_t>(picked), q.size());
}

TEST_F(Ftnq, EntriesKeepTheirAddressesWhileTheQueueGrows) {
  ftnaddress a = addr("2:5020/10@fidonet");
  q_queue q;
  q_item* first = q_add_file(q, "/x/first", &a, 'f', 'd', 0);
  ASSERT_NE(first, nullptr);
  for (int i = 0; i < 5000; ++i) q_add_file(q, "/x/more", &a, 'f', 'd', 0);
  EXPECT_STREQ(first->path, "/x/first");
  // Additions go in front, so the first entry stays the tail: it has no next, and prev leads to
  // the newer neighbour.
  EXPECT_EQ(first->next, nullptr);
  ASSERT_NE(first->prev, nullptr);
  EXPECT_EQ(first->prev->next, first);
  EXPECT_EQ(q.head()->prev, nullptr);
  // an over-long path is cut to 4094 characters
  std::string longer(5000, 'p');
  EXPECT_EQ(std::string(q_add_file(q, longer.c_str(), &a, 'f', 'd', 0)->path).size(), 4094u);

  // a moved queue takes its entries along and leaves an empty one behind
  q_queue moved(std::move(q));
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(select_next_file(q, &a, 1), nullptr);
  // One first entry, 5000 more and the over-long one make 5002.
  EXPECT_EQ(moved.size(), 5002u);
  EXPECT_EQ(std::string(select_next_file(moved, &a, 1)->path).size(), 4094u);
  // Moving the queue does not relocate its entries, so pointers taken before the move remain
  // usable while the new owner lives.
  EXPECT_STREQ(first->path, "/x/first");
}

TEST_F(Ftnq, StatusFileChecks) {
  ftnaddress a = addr("2:5020/10@fidonet");
  // A status line needs a path, a size and a time. "/a/b 10" lacks the time and is refused, while
  // extra words after the time are accepted.
  struct Case {
    const char* content; // null: no file
    bool queued;
    const char* message;
  } cases[] = {
      {"/a/b 10 20\n", true, "Status is '/a/b 10 20'"},
      {"/a/b 10 20 more  \r\n", true, "Status is '/a/b 10 20 more'"},
      {" /a/b 10 20\n", false, "Incorrect status (space first), ignored"},
      {"/a/b 10\n", false, "Incorrect status, ignored"},
      {"", false, "Incorrect status (can't fgets), ignored"},
      {nullptr, false, "Can't open "},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string path = root + "/status" + std::to_string(i++);
    // An empty string still creates a file, which opens but yields no line; null creates none, so
    // the open itself fails. The two give different messages.
    if (c.content) put(path, c.content);
    q_queue q;
    q_item* e = q_add_file(q, path.c_str(), &a, 'h', 0, 's');
    EXPECT_EQ(e != nullptr, c.queued) << path;
    EXPECT_EQ(q.size(), c.queued ? 1u : 0u);
    if (e) {
      EXPECT_STREQ(e->path, "/a/b");
      EXPECT_EQ(e->size, 10);
      EXPECT_EQ(e->time, 20);
    }
    EXPECT_NE(log_text().find(c.message), std::string::npos) << c.message;
  }
  EXPECT_NE(log_text().find("Status: cannot parse args"), std::string::npos);
}

TEST_F(Ftnq, ByteTotals) {
  ftnaddress a = addr("2:5020/10@fidonet");
  put(root + "/f1", std::string(100, 'x'));
  put(root + "/f2", std::string(20, 'x'));
  put(root + "/f3", std::string(3, 'x'));
  put(root + "/f4", std::string(4000, 'x'));
  put(root + "/p.pkt", std::string(7, 'x'));
  put(root + "/other", std::string(50, 'x'));
  put(root + "/st", "/stored 1000 1\n");
  // passed over: ~ and $ lines, missing files; # and ^ are dropped from the path
  put(root + "/x.flo", "^" + root + "/f1\n#" + root + "/f2\n~" + root + "/f4\n$" + root +
                           "/f4\n" + root + "/f3  \n" + root + "/missing\n\n");
  q_queue q;
  q_add_file(q, (root + "/x.flo").c_str(), &a, 'f', 'd', 'l');
  q_add_file(q, (root + "/p.pkt").c_str(), &a, 'o', 'd', 'm');
  q_add_file(q, (root + "/other").c_str(), &a, 'f', 'd', 0);
  q_add_file(q, (root + "/st").c_str(), &a, 'h', 0, 's');
  q_add_file(q, (root + "/gone.pkt").c_str(), &a, 'o', 'd', 'm');
  ftnaddress remote[] = {a};
  // This picks the status entry, as that kind goes first, so its 1000 bytes are in the total below
  // although it is already marked as sent.
  select_next_file(q, remote, 1); // sent entries count too
  // Starting from 1 rather than 0 shows that q_get_sizes sets both totals instead of adding to
  // what the caller passed.
  unsigned long mail = 1, files = 1;
  q_get_sizes(q, &mail, &files);
  EXPECT_EQ(mail, 7u);
  // f1, f2 and f3 from the .flo list, the plain file, and the size stated in the status line: 1173
  // in all. The list file's own length is not counted.
  EXPECT_EQ(files, 100u + 20u + 3u + 50u + 1000u);

  // paths are counted after translation, as the sender will open them
  rf_rule_add("/nowhere/", (root + "/").c_str());
  // The rule turns /nowhere/f4 into f4 below root, which has 4000 bytes; without translation the
  // file would be missing and count as nothing.
  put(root + "/y.flo", "/nowhere/f4\n");
  q_queue q2;
  q_add_file(q2, (root + "/y.flo").c_str(), &a, 'f', 'd', 'l');
  q_get_sizes(q2, &mail, &files);
  EXPECT_EQ(mail, 0u);
  EXPECT_EQ(files, 4000u);
}

TEST_F(Ftnq, CallChoiceSkipsBusyHeldAndUncallableNodes) {
  node_info* n1 = node("2:5020/1@fidonet");
  node_info* n2 = node("2:5020/2@fidonet");
  node_info* n3 = node("2:5020/3@fidonet", "-");
  node_info* n4 = node("2:5020/4@fidonet");
  node_info* n5 = node("2:5020/5@fidonet");
  n1->file_flavour = 'f';
  n2->mail_flavour = 'o';
  n2->busy_state = 'c';
  n3->mail_flavour = 'I';
  n4->mail_flavour = 'i';
  n4->hold_until = std::time(nullptr) + 100;
  n5->file_flavour = 'f';
  n5->hold_until = std::time(nullptr) - 1; // already past: no longer in the way
  // n2, n3 and n4 all have flavours ranked above f, so if the busy state, the "-" host or the hold
  // were ignored, one of them would be returned ahead of n1.
  EXPECT_EQ(q_not_empty(), n1);
  EXPECT_EQ(q_not_empty(), n1); // q_not_empty changes nothing
  EXPECT_EQ(q_next_node(), n1);
  EXPECT_EQ(q_next_node(), n5);
  EXPECT_EQ(q_next_node(), nullptr);
  EXPECT_EQ(n4->mail_flavour, 'i');
}

TEST_F(Ftnq, ScanOfTenThousandNodesReadsDirectoriesOnly) {
  // Every queued file is a pipe: a scan that opened one would hang on it.
  constexpr int kNodes = 10000;
  for (int i = 0; i < kNodes; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "2:%d/%d@fidonet", 100 + i / 1000, i % 1000);
    ftnaddress fa = addr(name);
    add_node(&fa, "localhost", nullptr, '-', nullptr, nullptr, -1, -1, -1, 0, 0);
    // The same numbers in hex: i = 1234 is node 2:101/234 and its files start with 006500ea.
    std::snprintf(name, sizeof name, "/%04x%04x", 100 + i / 1000, i % 1000);
    ASSERT_EQ(mkfifo((ob + name + ".out").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((ob + name + ".flo").c_str(), 0600), 0);
  }
  EXPECT_TRUE(in_child([&] {
    // Opening a pipe for reading blocks until a writer appears, so a faulty scan would wait
    // forever. SIGALRM's default action ends the process after 300 seconds instead.
    alarm(300);
    q_scan(Q_SUMMARY);
    int marked = 0;
    // foreach_node takes a plain function pointer, so the lambda cannot capture and reaches the
    // counter through arg.
    foreach_node(
        [](node_info* n, void* arg) {
          if (n->mail_flavour == 'o' && n->file_flavour == 'f') ++*static_cast<int*>(arg);
          return 0;
        },
        &marked);
    q_queue q;
    q_scan(q);
    return marked == kNodes && q.size() == 2u * kNodes;
  }));
}

TEST_F(Ftnq, DefaultNodeHostNameIsResolvedOncePerScan) {
  ftnaddress def = addr(DEFNODE_ADDRESS);
  add_node(&def, "localhost", nullptr, '-', nullptr, nullptr, -1, -1, -1, 0, 0);
  havedefnode = 1;
  auto put_nodes = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/0001%04x.flo", i);
      put(ob + name);
    }
  };
  // The upper bound is excluded: this makes nodes 2:1/1 to 2:1/100, none of them listed, so their
  // records come from the default node.
  put_nodes(1, 101);
  localhost_queries = 0;
  q_scan(Q_SUMMARY);
  EXPECT_EQ(localhost_queries, 1);
  ftnaddress some = addr("2:1/50@fidonet");
  ASSERT_NE(get_node_info(&some), nullptr);
  EXPECT_EQ(get_node_info(&some)->host_list, "localhost:" + std::to_string(oport));
  EXPECT_EQ(get_node_info(&some)->file_flavour, 'f');

  // the next scan asks again, once, for the nodes that are new to it
  put_nodes(101, 151);
  q_free(Q_SUMMARY);
  q_queue q;
  q_scan(q);
  // The first 100 nodes already have records; the 50 new ones share a single further query, which
  // brings the count to 2.
  EXPECT_EQ(localhost_queries, 2);
  EXPECT_EQ(q.size(), 150u);
  // outside a scan every new node's lookup asks
  ftnaddress later = addr("2:1/1000@fidonet");
  ASSERT_NE(get_node_info(&later), nullptr);
  // 2:1/1000 has no file and so no record yet. Looking it up makes one outside a scan, where no
  // earlier answer is reused.
  EXPECT_EQ(localhost_queries, 3);
}

TEST_F(Ftnq, ScanGroupsEachNodesFilesAndMakesRecordsInAddressOrder) {
  ftnaddress def = addr(DEFNODE_ADDRESS);
  add_node(&def, "localhost", nullptr, '-', nullptr, nullptr, -1, -1, -1, 0, 0);
  havedefnode = 1;
  // numbers that differ in every byte, several files each, written out of order; a
  // point directory whose points must follow their node
  struct Case {
    const char* number;
    std::vector<const char*> exts;
    // The best flavours expected from exts: for 0000ff00 the .iut gives mail i, and .dlo ranks
    // above .hlo, so file is d.
    char mail, file;
  };
  const std::vector<Case> cases = {
      {"ff000001", {"flo", "OUT", "req"}, 'O', 'f'}, {"00010002", {"hut", "clo"}, 'h', 'c'},
      {"00ff0000", {"req"}, 0, 'h'},                 {"0000ff00", {"dlo", "iut", "hlo"}, 'i', 'd'},
      {"12345678", {"cut", "out", "ilo", "flo"}, 'c', 'i'}};
  // Files are created in reverse of a table that is itself unsorted, so sorted records cannot come
  // from creation order.
  for (auto it = cases.rbegin(); it != cases.rend(); ++it)
    for (const char* ext : it->exts) put(ob + "/" + it->number + "." + ext);
  put(ob + "/00010002.pnt/00000003.flo");
  put(ob + "/00010002.pnt/00000001.out");
  // The file names supply net and node alone; zone and domain have to come from this template.
  ftnaddress tmpl = ftnaddress_empty();
  std::strcpy(tmpl.domain, "fidonet");
  tmpl.zone = 2;
  q_add_dir(Q_SUMMARY, ob.c_str(), &tmpl);
  EXPECT_EQ(nNodSorted, 1) << "records made out of address order";
  for (const Case& c : cases) {
    unsigned long v = std::strtoul(c.number, nullptr, 16);
    // The upper 16 bits are the net and the lower 16 the node: 12345678 gives 0x1234 = 4660 and
    // 0x5678 = 22136.
    std::string text = "2:" + std::to_string(v >> 16) + "/" + std::to_string(v & 0xffff) + "@fidonet";
    ftnaddress fa = addr(text.c_str());
    const node_info* n = get_node_info(&fa);
    ASSERT_NE(n, nullptr) << text;
    EXPECT_EQ(n->mail_flavour, c.mail) << text;
    EXPECT_EQ(n->file_flavour, c.file) << text;
  }
  std::vector<std::string> order;
  foreach_node(
      [](node_info* n, void* arg) {
        char buf[FTNADDR_STR_SIZE];
        static_cast<std::vector<std::string>*>(arg)->push_back(ftnaddress_to_str(buf, &n->addr));
        return 0;
      },
      &order);
  EXPECT_EQ(order, (std::vector<std::string>{
                       "0:0/0@defnode", "2:0/65280@fidonet", "2:1/2@fidonet",
                       "2:1/2.1@fidonet", "2:1/2.3@fidonet", "2:255/0@fidonet",
                       "2:4660/22136@fidonet", "2:65280/1@fidonet"}));
  // the session's list holds each file once
  q_queue q;
  q_scan(q);
  // The table makes 3 + 2 + 1 + 3 + 4 = 13 files, and the point directory adds two.
  EXPECT_EQ(q.size(), 15u);
}

TEST_F(Ftnq, OutboundDirectlyBelowTheRoot) {
  char name[64];
  // The process id keeps test programs running at the same time out of each other's directory.
  std::snprintf(name, sizeof name, "kestd-ob-test-%d", static_cast<int>(getpid()));
  const std::string dir = std::string("/") + name;
  if (mkdir(dir.c_str(), 0755) != 0) GTEST_SKIP() << "cannot create " << dir;
  put(dir + "/00010002.flo");
  // Both spellings of the parent must lead to the same directory, "/" without a doubled slash
  // mattering and "" without becoming a relative path.
  for (const char* parent : {"/", ""}) {
    // The tables are emptied on each pass so that the domain, the own address and the node are set
    // up afresh for this parent.
    ftndom_reset();
    nodes_reset();
    add_domain("rootnet", parent, name, 7, nullptr);
    add_own_address(addr("7:1/1@rootnet"));
    node_info* n = node("7:1/2@rootnet");
    q_scan(Q_SUMMARY);
    EXPECT_EQ(n->file_flavour, 'f') << "parent '" << parent << "'";
    ftnaddress fa = n->addr;
    q_queue q;
    q_scan_addrs(q, &fa, 1);
    EXPECT_EQ(q.size(), 1u) << "parent '" << parent << "'";
  }
  std::error_code ec;
  // The overload with an error code does not throw, so a failed removal cannot fail the test. The
  // EXPECT checks above do not return early, so this is reached after a mismatch too.
  std::filesystem::remove_all(dir, ec);
}

TEST_F(Ftnq, MissingOutboundIsLoggedAndPassedOver) {
  add_domain("gone", (root + "/nothere").c_str(), "outbound", 5, nullptr);
  node("2:5012/52@fidonet");
  put(ob + "/13940034.out");
  q_scan(Q_SUMMARY);
  EXPECT_NE(log_text().find("cannot opendir " + root + "/nothere: "), std::string::npos);
  ftnaddress fa = addr("2:5012/52@fidonet");
  // The mail in the existing outbound is still found, so a directory that cannot be opened does
  // not end the scan.
  EXPECT_EQ(get_node_info(&fa)->mail_flavour, 'o');
}

} // namespace
