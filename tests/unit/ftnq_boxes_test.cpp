// ftnq_boxes_test.cpp - file boxes: names, flavours, file order, deletebox
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "outbound/ftnq.hpp"
#include "outbound_fixture.hpp"

namespace {

// Checks which files the box scan queues, with what flavour and in what order. Each test lays out
// box directories under root, points a node's own box or the tfilebox and bfilebox settings at
// them, and runs a scan into a q_queue. The result is read either through additions(), which shows
// the order of insertion, or through select_next_file, which shows the order of sending. These two
// run in opposite directions, so an expectation written for one must be reversed for the other.
class Boxes : public OutboundFixture {
protected:
  // additions - (name, flavour) of a queue's entries in the order they were added
  static std::vector<std::pair<std::string, char>> additions(const q_queue& q) {
    std::vector<std::pair<std::string, char>> out;
    // New entries go in at the head, so the first one added is at the tail and the walk goes back
    // through prev.
    q_item* e = q.head();
    while (e && e->next) e = e->next;
    for (; e; e = e->prev) {
      EXPECT_EQ(e->action, 'd');
      EXPECT_EQ(e->kind, 0);
      std::string p = e->path;
      out.emplace_back(p.substr(p.rfind('/') + 1), e->flavour);
    }
    return out;
  }
};

TEST_F(Boxes, ShortNames) {
  // The name is zone (2 digits), net (3), node (3), a dot and point (2), all in base 32. For
  // example, 5020 = 4*1024 + 28*32 + 28 gives 4SS, and 52 = 32 + 20 gives 01K. A number too large
  // for its field gets Z as its first digit: 1024 in two digits becomes Z0.
  struct Case {
    const char* addr;
    const char* want;
  } cases[] = {
      {"2:5020/52.1@fidonet", "024SS01K.01"},
      {"1024:1/1@fidonet", "Z0001001.00"},   // zone too large for two digits
      {"2:1/1.1024@fidonet", "02001001.Z0"}, // point too large
      {"31:32767/32767.1023@fidonet", "0VVVVVVV.VV"},
      {"2:32768/0@fidonet", "02Z00000.00"},
  };
  for (const Case& c : cases) {
    ftnaddress fa = addr(c.addr);
    // Eleven characters and the terminating null fill this exactly.
    char name[12];
    filebox_short_name(name, &fa);
    EXPECT_STREQ(name, c.want) << c.addr;
  }
  EXPECT_EQ(to32(0), '0');
  EXPECT_EQ(to32(9), '9');
  EXPECT_EQ(to32(10), 'A');
  EXPECT_EQ(to32(31), 'V');
  // Real digits end at V, so Z cannot be mistaken for one.
  EXPECT_EQ(to32(32), 'Z');
  EXPECT_EQ(to32(-1), 'Z');
}

TEST_F(Boxes, FileOrderByKindThenAge) {
  node("2:5020/52.1@fidonet");
  strnzcpy(tfilebox, (root + "/fb").c_str(), sizeof tfilebox);
  const std::string box = root + "/fb/2.5020.52.1";
  for (const char* f : {"a.tic", "b.pkt", "c.txt", "d.su0"}) put(box + "/" + f);
  ftnaddress fa = addr("2:5020/52.1@fidonet");
  q_queue q;
  q_scan_boxes(q, &fa, 1);
  using V = std::vector<std::pair<std::string, char>>;
  // Entries are added from the lowest weight to the highest, which leaves the packet at the head.
  EXPECT_EQ(additions(q), (V{{"a.tic", 'f'}, {"c.txt", 'f'}, {"d.su0", 'f'}, {"b.pkt", 'f'}}));
  // The loop below ends only because select_next_file does not offer an entry again once it has
  // returned it.
  std::vector<std::string> sent;
  while (q_item* e = select_next_file(q, &fa, 1)) sent.push_back(e->path);
  EXPECT_EQ(sent, (std::vector<std::string>{box + "/b.pkt", box + "/d.su0", box + "/c.txt",
                                            box + "/a.tic"}));

  // within one weight the sender meets the oldest first
  q_free(q);
  // Files left from the first part would be queued again by the next scan.
  for (const char* f : {"a.tic", "b.pkt", "c.txt", "d.su0"}) unlink((box + "/" + f).c_str());
  put(box + "/new.txt");
  put(box + "/old.txt");
  put(box + "/mid.txt");
  // Times are set explicitly, since files created in quick succession may not differ in age.
  touch((box + "/new.txt").c_str(), 3000);
  touch((box + "/old.txt").c_str(), 1000);
  touch((box + "/mid.txt").c_str(), 2000);
  q_scan_boxes(q, &fa, 1);
  // The newest is added first, so the oldest ends up at the head.
  EXPECT_EQ(additions(q), (V{{"new.txt", 'f'}, {"mid.txt", 'f'}, {"old.txt", 'f'}}));
  EXPECT_STREQ(select_next_file(q, &fa, 1)->path, (box + "/old.txt").c_str());
}

TEST_F(Boxes, EveryBoxWithItsFlavourInScanOrder) {
  ftnaddress fa = addr("2:5020/52.1@fidonet");
  const std::string own = root + "/own";
  add_node(&fa, "localhost", nullptr, 'd', own.c_str(), nullptr, -1, -1, -1, 0, 0);
  strnzcpy(bfilebox, (root + "/brake").c_str(), sizeof bfilebox);
  strnzcpy(tfilebox, (root + "/fb").c_str(), sizeof tfilebox);
  // Boxes under bfilebox are named domain.zone.net.node.point.flavour, with the flavour word in
  // either case.
  const std::string brake = root + "/brake/fidonet.2.5020.52.1.";
  put(own + "/o.txt");
  put(brake + "Crash/c.txt");
  put(brake + "hold/h.txt");
  put(brake + "immediate/i.txt");
  put(brake + "Normal/n.txt");
  put(root + "/fb/2.5020.52.1/l.txt");
  // The hold variant of a long name ends in ".h", that of a short name in a bare "h".
  put(root + "/fb/2.5020.52.1.h/lh.txt");
  put(root + "/fb/024SS01K.01/s.txt");
  put(root + "/fb/024SS01K.01h/sh.txt");
  q_queue q;
  q_scan_boxes(q, &fa, 1);
  using V = std::vector<std::pair<std::string, char>>;
  // The node's own box comes first, then the bfilebox ones in a fixed flavour order, then the
  // tfilebox ones, long names before short and plain before hold.
  EXPECT_EQ(additions(q), (V{{"o.txt", 'd'},
                             {"i.txt", 'i'},
                             {"h.txt", 'h'},
                             {"c.txt", 'c'},
                             {"n.txt", 'f'},
                             {"l.txt", 'f'},
                             {"lh.txt", 'h'},
                             {"s.txt", 'f'},
                             {"sh.txt", 'h'}}));
  for (q_item* e = q.head(); e; e = e->next) EXPECT_EQ(ftnaddress_cmp(&e->addr, &fa), 0);

  // the summary raises only the file flavour, to the best box
  q_scan(Q_SUMMARY);
  node_info* n = get_node_info(&fa);
  EXPECT_EQ(n->file_flavour, 'i');
  EXPECT_EQ(n->mail_flavour, 0);
}

TEST_F(Boxes, HiddenNamesSubdirectoriesAndPipesAreNeverQueued) {
  node("2:5020/52@fidonet");
  strnzcpy(tfilebox, (root + "/fb").c_str(), sizeof tfilebox);
  const std::string box = root + "/fb/2.5020.52.0";
  put(box + "/.hidden");
  put(box + "/sub/inner.pkt");
  // Opening a pipe for reading can block until a writer appears, so it must not be queued like a
  // file.
  ASSERT_EQ(mkfifo((box + "/pipe").c_str(), 0600), 0);
  put(box + "/real.txt");
  ftnaddress fa = addr("2:5020/52@fidonet");
  q_queue q;
  q_scan_boxes(q, &fa, 1);
  // This must be an ASSERT because the next line dereferences the head.
  ASSERT_EQ(q.size(), 1u);
  EXPECT_STREQ(q.head()->path, (box + "/real.txt").c_str());
}

TEST_F(Boxes, DeleteboxRemovesEmptyBoxesButNeverTheOwnBox) {
  ftnaddress fa = addr("2:5020/52@fidonet");
  const std::string own = root + "/own";
  add_node(&fa, "localhost", nullptr, '-', own.c_str(), nullptr, -1, -1, -1, 0, 0);
  strnzcpy(tfilebox, (root + "/fb").c_str(), sizeof tfilebox);
  std::filesystem::create_directories(own);
  const std::string empty = root + "/fb/2.5020.52.0";
  const std::string stuck = root + "/fb/2.5020.52.0.h";
  std::filesystem::create_directories(empty);
  // The hidden file is not queued, so the box counts as empty, yet it makes removing the directory
  // fail.
  put(stuck + "/.keep");

  q_queue q;
  q_scan_boxes(q, &fa, 1); // without deletebox nothing goes
  EXPECT_TRUE(exists(empty));

  deleteablebox = 1;
  q_scan_boxes(q, &fa, 1);
  EXPECT_TRUE(q.empty());
  EXPECT_FALSE(exists(empty));
  // The own box is just as empty as the deleted one but must survive.
  EXPECT_TRUE(exists(own));
  EXPECT_TRUE(exists(stuck));
  EXPECT_NE(log_text().find("Empty filebox " + empty + " deleted"), std::string::npos);
  EXPECT_NE(log_text().find("Cannot delete empty filebox " + stuck + ": "), std::string::npos);
}

TEST_F(Boxes, DefaultNodeBoxBelongsToTheNodesThatBorrowIt) {
  const std::string defbox = root + "/defbox";
  put(defbox + "/for-anyone.txt");
  ftnaddress def = addr(DEFNODE_ADDRESS);
  add_node(&def, nullptr, nullptr, 'c', defbox.c_str(), nullptr, -1, -1, -1, 0, 0);
  // Set by hand, since no configuration with a defnode line is read here.
  havedefnode = 1;
  // the default node's own record is never a node to call
  q_scan(Q_SUMMARY);
  // The box does hold a file, but the summary must not report the default node as having mail to
  // send.
  EXPECT_EQ(q_not_empty(), nullptr);
  // an unlisted remote borrows the box
  ftnaddress fa = addr("2:5020/99@fidonet");
  q_queue q;
  q_scan_addrs(q, &fa, 1);
  ASSERT_EQ(q.size(), 1u);
  // The flavour is borrowed along with the box: the 'c' given to the default node above.
  EXPECT_EQ(q.head()->flavour, 'c');
  EXPECT_STREQ(q.head()->path, (defbox + "/for-anyone.txt").c_str());
}

TEST_F(Boxes, WeightsByName) {
  // Higher weights are sent earlier. Packets get 100, a two-letter weekday plus one more character
  // gets 50, .tic files get -100 and other names 0, all without regard to case. "abc.mon1" gets 0
  // because its extension has four characters.
  struct Case {
    const char* name;
    int weight;
  } cases[] = {{"x.pkt", 100}, {"X.PKT", 100}, {"0000ffff.TH0", 50}, {"abc.mo9", 50},
               {"abc.mon1", 0}, {"a.tic", -100}, {"a.TIC", -100},   {"readme", 0}};
  for (const Case& c : cases) EXPECT_EQ(weight_by_name(c.name), c.weight) << c.name;
}

} // namespace
