// nodelist_test.cpp - the nodelist format line by line, whole files (Ctrl-Z, bad lines),
// lookups through the node table, calls barred by the nodelist, reading a changed file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "config/nodelist.hpp"
#include "outbound/ftnq.hpp"
#include "outbound_fixture.hpp"

namespace {

using namespace std::literals;

// The seven fields before the flags, for lines that are only about their flags.
#define FIELDS "Example_System,Example_City,Example_Sysop,-Unpublished-,300"

// Feeds the cases to one parser in the order of the table, so a case depends on those before it.
// Zone, Region and Host lines set the zone and net for the lines that follow: ",2" after
// "Host,5020" is 2:5020/2, and ",1" after "Zone,3" is 3:3/1. A refused line leaves that state
// alone: "Zone,0" gives -1, yet "host,5021" further down is still in zone 2. Put a new case where
// the net it needs is in force, and take care that it does not change the net for the rest.
TEST(NodelistParser, LinesOfOneFileInOrder) {
  struct Case {
    std::string_view line;
    // Expected result of the call: 1 for an entry, 0 for a line passed over without complaint, -1
    // for a malformed line. The fields below are compared for 1 alone, so the other cases leave
    // them at their defaults.
    int rc;
    const char* addr = "";      // zone:net/node of the entry
    nl_kind kind = nl_kind::node;
    const char* hosts = "";     // IBN hosts
    const char* tls_hosts = ""; // IBS hosts
  };
  const Case cases[] = {
      {"; a comment, Zone,1,a,b,c,d,e", 0},
      {"", 0},
      {"\r", 0},
      {",1," FIELDS ",IBN:early.example.org", -1}, // no net yet
      {"Zone,2,Zone_Two,Example_City,Example_Sysop,-Unpublished-,300,IBN,INA:z2.example.org", 1,
       "2:2/0", nl_kind::zone, "z2.example.org", ""},
      {"Region,50," FIELDS, 1, "2:50/0", nl_kind::region, "", ""},
      {"Host,5020," FIELDS ",CM,IBN:net.example.net:24555", 1, "2:5020/0", nl_kind::host,
       "net.example.net:24555", ""},
      {"Hub,100," FIELDS ",IBN:24600,INA:hub.example.net", 1, "2:5020/100", nl_kind::hub,
       "hub.example.net:24600", ""},
      // the system name is the host when it looks like one and no flag names a host
      {",2,node.example.org,Example_City,Example_Sysop,-Unpublished-,300,IBN", 1, "2:5020/2",
       nl_kind::node, "node.example.org", ""},
      {",3,192.0.2.10,Example_City,Example_Sysop,-Unpublished-,300,IBN:24556", 1, "2:5020/3",
       nl_kind::node, "192.0.2.10:24556", ""},
      {",4,Example_BBS,Example_City,Example_Sysop,-Unpublished-,300,IBN", 1, "2:5020/4",
       nl_kind::node, "", ""},
      {",5,Kestrel,Example_City,Example_Sysop,-Unpublished-,300,IBN", 1, "2:5020/5",
       nl_kind::node, "", ""},
      {",6,node.example.org,Example_City,Example_Sysop,-Unpublished-,300,IBN:other.example.org",
       1, "2:5020/6", nl_kind::node, "other.example.org", ""},
      // flags keep their order, repeated hosts count once
      {",7," FIELDS ",IBN:a.example.org,XA,IBN:b.example.org:2000,IBN:a.example.org", 1,
       "2:5020/7", nl_kind::node, "a.example.org,b.example.org:2000", ""},
      {",8," FIELDS ",INA:c.example.org,INA:d.example.org,IBS,IBN", 1, "2:5020/8", nl_kind::node,
       "c.example.org,d.example.org", "c.example.org:24553,d.example.org:24553"},
      {",9," FIELDS ",IBS:tls.example.org:443,IBN:plain.example.org", 1, "2:5020/9",
       nl_kind::node, "plain.example.org", "tls.example.org:443"},
      {",10," FIELDS ",IBN:[2001:db8::1]:24554,IBN:2001:db8::2,IBS:[2001:db8::3]", 1,
       "2:5020/10", nl_kind::node, "[2001:db8::1]:24554,[2001:db8::2]", "[2001:db8::3]:24553"},
      // user flags and the rest are ignored
      {",11," FIELDS ",U,IBN:user.example.org", 1, "2:5020/11", nl_kind::node, "", ""},
      {",12," FIELDS ",IBN:ok.example.org,U,XYZ,INA:late.example.org", 1, "2:5020/12",
       nl_kind::node, "ok.example.org", ""},
      // an IP flag that names no host or port that could be called makes a bad line
      {",13," FIELDS ",IBN:bad_name.example.org", -1},
      {",13," FIELDS ",IBN:ok.example.org,IBN:p.example.org:0", -1},
      {",13," FIELDS ",IBN:q.example.org:65536", -1},
      {",13," FIELDS ",IBS:[::1]:99999", -1},
      {",13," FIELDS ",IBN:[::1", -1},
      {",13," FIELDS ",IBN:x;y.example.org", -1},
      {",13," FIELDS ",IBN:10.1", -1},
      {",13," FIELDS ",IBN:-a.example.org", -1},
      {",13," FIELDS ",IBN:[zz]:1", -1},
      {",13," FIELDS ",IBN:r.example.org:", -1},
      {",13," FIELDS ",IBN:127.0.0.1:65536,IBN:ok.example.org", -1},
      {",14,192.0.2.14\0x,Example_City,Example_Sysop,-Unpublished-,300,IBN"sv, 1, "2:5020/14",
       nl_kind::node, "", ""}, // a NUL is no part of a host
      {",19," FIELDS "\r", 1, "2:5020/19", nl_kind::node, "", ""},
      {",15," FIELDS ",IBN:crlf.example.org\r", 1, "2:5020/15", nl_kind::node,
       "crlf.example.org", ""},
      {"Pvt,16," FIELDS, 1, "2:5020/16", nl_kind::pvt, "", ""},
      {"Hold,17," FIELDS ",IBN:held.example.org", 1, "2:5020/17", nl_kind::on_hold,
       "held.example.org", ""},
      {"DOWN,18," FIELDS ",IBN:down.example.org", 1, "2:5020/18", nl_kind::down,
       "down.example.org", ""},
      // malformed
      {"Bogus,19," FIELDS, -1},
      {",x19," FIELDS, -1},
      {",70000," FIELDS, -1},
      {",," FIELDS, -1},
      {",20,Example_System,Example_City", -1},
      {"Zone,0," FIELDS, -1},
      // points are not supported: a Boss line's points are passed over until the next net
      {"Boss,2:5020/100", 0},
      {",1,Point_One,Example_City,Example_Sysop,-Unpublished-,300,IBN:pt.example.org", 0},
      {"Point,2," FIELDS ",IBN:pt.example.org", 0},
      {"host,5021," FIELDS, 1, "2:5021/0", nl_kind::host, "", ""},
      {",1," FIELDS ",IBN:n5021.example.org", 1, "2:5021/1", nl_kind::node, "n5021.example.org",
       ""},
      {"Zone,3," FIELDS, 1, "3:3/0", nl_kind::zone, "", ""},
      {",1," FIELDS ",IBN:z3.example.org", 1, "3:3/1", nl_kind::node, "z3.example.org", ""},
  };
  // The parser must live outside the loop. A fresh one for every case would have no net yet and
  // would refuse the plain node lines, as the fourth case shows.
  nodelist_parser p(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    nodelist_line e;
    // Reset for every case, so that a reason left by an earlier bad line cannot satisfy the check
    // for this one.
    const char* reason = nullptr;
    // ASSERT ends the test at the first wrong result, because the cases after it rely on the state
    // this line should have left in the parser.
    ASSERT_EQ(p.line(c.line, &e, &reason), c.rc);
    if (c.rc < 0) {
      EXPECT_NE(reason, nullptr);
    }
    if (c.rc != 1) continue;
    // The three numbers are joined into the text form of the table, so zone 2, net 5020 and node
    // 100 compare as "2:5020/100" and a failure prints the whole address.
    EXPECT_EQ(std::to_string(e.zone) + ":" + std::to_string(e.net) + "/" + std::to_string(e.node),
              c.addr);
    EXPECT_EQ(e.kind, c.kind);
    // Several hosts are one string with commas between them, in the order of the flags. A port
    // stays in the text when the flag gave one; in the IBS list a host without a port gets :24553.
    EXPECT_EQ(e.hosts, c.hosts);
    EXPECT_EQ(e.tls_hosts, c.tls_hosts);
  }
}

// The text fields are compared after nl_blanks, which turns underscores into blanks: "Jo_Example"
// in the line reads "Jo Example".
TEST(NodelistParser, TextFieldsWithUnderscoresAsBlanks) {
  nodelist_parser p(1);
  nodelist_line e;
  const char* reason = nullptr;
  ASSERT_EQ(p.line("Zone,1,Example_Zone_Hub,Example_City,Jo_Example,1-555-0100,33600,CM", &e,
                   &reason),
            1);
  EXPECT_EQ(nl_blanks(e.system), "Example Zone Hub");
  EXPECT_EQ(nl_blanks(e.location), "Example City");
  EXPECT_EQ(nl_blanks(e.sysop), "Jo Example");
}

// Adds a nodelist directory to the outbound fixture. Tests write a list there with put, name it
// with use, and look at the result through the node table or the log. The directory lies below
// root, so the base class removes it with everything else.
class Nodelist : public OutboundFixture {
protected:
  std::string nl_dir;

  void SetUp() override {
    // Must come first: it creates the temporary directory and sets root, from which nl_dir is
    // built.
    OutboundFixture::SetUp();
    nl_dir = root + "/nodelist";
    std::filesystem::create_directories(nl_dir);
  }

  // use - a nodelist keyword line for fidonet, then the nodelists read
  void use(const std::string& path) {
    // Each call adds one more nodelist to those configured before. The file need not exist yet; a
    // later nodelist_rescan finds it once it is written.
    read_nodelist(nullptr, ("nodelist fidonet " + path).c_str());
    nodelist_load();
  }
  // Returns the record of the node table itself, or null for an address nobody knows. Tests write
  // flavours through this pointer to make the queue see the node, and compare it with what
  // q_not_empty returns.
  static node_info* lookup(const char* text) {
    ftnaddress fa = addr(text);
    return get_node_info(&fa);
  }
  // set_mtime - a file's modification time, seconds from now
  static void set_mtime(const std::string& path, int delta) {
    // last_write_time takes a time of the filesystem's own clock, so "now" is read from that clock
    // and not from system_clock. A delta of -100 makes the file 100 seconds old.
    std::filesystem::last_write_time(
        path, std::filesystem::file_time_type::clock::now() + std::chrono::seconds(delta));
  }
};

// Eight lines that several tests count on: nodes 2 and 3 have hosts, 4 is Down, 5 is Pvt without a
// host, 6 is on Hold and 7 is listed without any way to call it. Adding or removing a line shifts
// the entry counts and the line numbers expected in the log, and the text "24601" and ",3,Three"
// is searched for when a test edits its copy.
constexpr const char* NET_5020 =
    "Zone,2,Zone_Two,Example_City,Example_Sysop,-Unpublished-,300\n"
    "Host,5020,Net_5020,Example_City,Example_Sysop,-Unpublished-,300\n"
    ",2,Two,Example_City,Example_Sysop,-Unpublished-,300,IBN:two.example.org\n"
    ",3,Three,Example_City,Example_Sysop,-Unpublished-,300,IBN:127.0.0.1:24601\n"
    "Down,4,Four,Example_City,Example_Sysop,-Unpublished-,300,IBN:127.0.0.1:24602\n"
    "Pvt,5,Five,Example_City,Example_Sysop,-Unpublished-,300\n"
    "Hold,6,Six,Example_City,Example_Sysop,-Unpublished-,300,IBN:127.0.0.1:24603\n"
    ",7,Seven,Example_City,Example_Sysop,-Unpublished-,300\n";

TEST_F(Nodelist, WholeFileEndsAtCtrlZAndLimitsItsComplaints) {
  std::string text = NET_5020;
  for (int i = 0; i < 12; ++i) text += "Bogus,1," FIELDS "\n";
  text += ",3,Again,Example_City,Example_Sysop,-Unpublished-,300,IBN:again.example.org\n";
  text += std::string("\x1a") + ",9,After,Example_City,Example_Sysop,-Unpublished-,300,IBN:x.example.org\n";
  nodelist_table t;
  // The table is parsed straight from memory. The name opens no file here; it is what the log
  // messages begin with.
  t.parse(text, "nodelist.358", 2);
  EXPECT_EQ(t.entries(), 9u);     // Zone, Host, seven nodes (the second 2:5020/3 too)
  // Nodes 2 to 6. Zone, Host and node 7 have neither a host nor a barring keyword, and the second
  // entry for node 3 adds nothing to the first.
  EXPECT_EQ(t.stored(), 5u);      // with hosts, or Down/Pvt/Hold
  EXPECT_EQ(t.bad_lines(), 12u);
  auto three = t.find(2, 5020, 3);
  // ASSERT, because the next check dereferences the result.
  ASSERT_TRUE(three);
  EXPECT_EQ(three->hosts, "127.0.0.1:24601"); // the first entry of an address wins
  EXPECT_FALSE(t.find(2, 5020, 7));           // nothing to call it by
  EXPECT_FALSE(t.find(2, 5020, 9));           // after the Ctrl-Z
  EXPECT_FALSE(t.find(2, 5020, 99999));
  const std::string log = log_text();
  EXPECT_NE(log.find("nodelist.358: 9: unknown keyword, line skipped"), std::string::npos) << log;
  EXPECT_NE(log.find("nodelist.358: 18: unknown keyword, line skipped"), std::string::npos);
  EXPECT_EQ(log.find("nodelist.358: 19: "), std::string::npos); // the eleventh is only counted
  EXPECT_NE(log.find("nodelist.358: 2 more malformed lines skipped"), std::string::npos);
}

TEST_F(Nodelist, LookupGivesHostsOnlyWhereNoNodeLineDoes) {
  ftnaddress fa = addr("2:5020/3@fidonet");
  // A null host list stands for a node known by its password alone, which leaves room for the
  // nodelist to supply the hosts.
  add_node(&fa, nullptr, "secret", '-', nullptr, nullptr, -1, -1, -1, 0, 0); // password only
  node("2:5020/2@fidonet", "line.example.org");
  // Named before the file exists, so the first load finds nothing; the rescan after put has to
  // pick the file up.
  use(nl_dir + "/net.txt");
  put(nl_dir + "/net.txt", NET_5020);
  nodelist_rescan();

  node_info* two = lookup("2:5020/2@fidonet");
  EXPECT_EQ(*two->host_list, "line.example.org"); // the node line wins
  // Zero means that the nodelist contributed nothing to this record; an entry that did leaves a
  // letter, such as the 'n' of node 3 below.
  EXPECT_EQ(two->nodelist_kind, 0);
  node_info* three = lookup("2:5020/3@fidonet");
  EXPECT_EQ(*three->host_list, "127.0.0.1:24601");
  EXPECT_STREQ(three->password, "secret"); // a passwords-file node keeps its password
  EXPECT_EQ(three->nodelist_kind, 'n');
  EXPECT_FALSE(lookup("2:5020/7@fidonet"));   // listed without hosts, no default node
  EXPECT_FALSE(lookup("2:5020/2.1@fidonet")); // points are not in the nodelist
  EXPECT_FALSE(lookup("2:5020/2@othernet"));
  // A private node without hosts still gets a record, with "-" as its host list, so that the queue
  // can say why it is not called. Node 7 above gets none at all.
  EXPECT_EQ(*lookup("2:5020/5@fidonet")->host_list, "-"); // Pvt
}

TEST_F(Nodelist, DefaultNodeLendsEverythingButTheHosts) {
  put(nl_dir + "/net.txt", NET_5020);
  ftnaddress def = addr(DEFNODE_ADDRESS);
  // The host list "*" must not show up in node 3, while the box, its flavour and the two modes set
  // to 1 must. The null password is expected to come out as "-".
  add_node(&def, "*", nullptr, 'c', (root + "/box").c_str(), nullptr, 1, -1, -1, 1, 0);
  // Set by hand, since the default node is added directly here and not by reading a configuration.
  havedefnode = 1;
  use(nl_dir + "/net.txt");
  node_info* three = lookup("2:5020/3@fidonet");
  EXPECT_EQ(*three->host_list, "127.0.0.1:24601");
  EXPECT_STREQ(three->password, "-");
  EXPECT_EQ(three->box_flavour, 'c');
  EXPECT_EQ(*three->out_box, root + "/box");
  EXPECT_EQ(three->nr_mode, 1);
  EXPECT_EQ(three->md_mode, 1);
  // listed without hosts: the default node's own way to call it, as before
  node_info* seven = lookup("2:5020/7@fidonet");
  // Without a default node the same address gives null, as the test before this one checks.
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->nodelist_kind, 0);
}

TEST_F(Nodelist, NodesThatAnswerInsideTlsAreCalledThatWay) {
  put(nl_dir + "/net.txt",
      "Zone,2,Zone_Two,Example_City,Example_Sysop,-Unpublished-,300\n"
      "Host,5020,Net_5020,Example_City,Example_Sysop,-Unpublished-,300\n"
      ",20,Tls,Example_City,Example_Sysop,-Unpublished-,300,IBS:127.0.0.1\n"
      ",21,Both,Example_City,Example_Sysop,-Unpublished-,300,IBN:127.0.0.1:24601,IBS:[::1]:24602\n"
      ",22,Plain,Example_City,Example_Sysop,-Unpublished-,300,IBN:127.0.0.1:24603\n");
  use(nl_dir + "/net.txt");
  // Expected host list and TLS mode for a node with IBS alone, with both flags, and with IBN
  // alone. With both, the IBN host is dropped and not kept as a second choice: node 21 has just
  // "[::1]:24602".
  struct Case {
    const char* addr;
    const char* hosts;
    int tls_mode;
  } cases[] = {
      {"2:5020/20@fidonet", "127.0.0.1:24553", 1}, // IBS alone: the conventional TLS port
      {"2:5020/21@fidonet", "[::1]:24602", 1},     // both: TLS is preferred
      {"2:5020/22@fidonet", "127.0.0.1:24603", 0},
  };
  for (const Case& c : cases) {
    node_info* n = lookup(c.addr);
    ASSERT_TRUE(n) << c.addr;
    EXPECT_EQ(*n->host_list, c.hosts) << c.addr;
    EXPECT_EQ(n->tls_mode, c.tls_mode) << c.addr;
  }
}

TEST_F(Nodelist, DownPvtAndHoldNodesAreNotCalledAndToldOncePerScan) {
  put(nl_dir + "/net.txt", NET_5020);
  use(nl_dir + "/net.txt");
  // Gives the three barred nodes waiting mail by writing into their records, so no files are
  // needed in the outbound.
  for (const char* a : {"2:5020/4@fidonet", "2:5020/5@fidonet", "2:5020/6@fidonet"})
    lookup(a)->mail_flavour = 'c';
  EXPECT_EQ(q_not_empty(), nullptr);
  // Asked twice within one scan on purpose: the counts below must still be 1 for every node.
  EXPECT_EQ(q_not_empty(), nullptr);
  node_info* three = lookup("2:5020/3@fidonet");
  three->file_flavour = 'f';
  // Barred nodes with mail must not hide a node that can be called, so the queue passes them over
  // and returns node 3.
  EXPECT_EQ(q_not_empty(), three);

  auto count = [&](const std::string& what) {
    std::string log = log_text();
    size_t n = 0;
    // Moves on one character after every hit and stops at npos, so n is the number of times the
    // text occurs in the log so far.
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("2:5020/4@fidonet is Down in the nodelist, not called"), 1u);
  EXPECT_EQ(count("2:5020/5@fidonet is Pvt in the nodelist, not called"), 1u);
  EXPECT_EQ(count("2:5020/6@fidonet is Hold in the nodelist, held"), 1u);
  // A rescan clears the memory of what has been told, which is why the count for node 4 goes from
  // 1 to 2.
  nodelist_rescan(); // the next scan tells again
  q_not_empty();
  EXPECT_EQ(count("2:5020/4@fidonet is Down in the nodelist, not called"), 2u);
}

TEST_F(Nodelist, PrivateNodesWithAnIpFlagAreCalled) {
  put(nl_dir + "/net.txt",
      "Zone,2,Zone_Two,Example_City,Example_Sysop,-Unpublished-,300\n"
      "Host,5020,Net_5020,Example_City,Example_Sysop,-Unpublished-,300\n"
      "Pvt,30,Flag,Example_City,Example_Sysop,-Unpublished-,300,IBN:127.0.0.1:24630\n"
      "Pvt,31,Ina,Example_City,Example_Sysop,-Unpublished-,300,IBN,INA:pvt.example.org\n"
      "Pvt,32,Tls,Example_City,Example_Sysop,-Unpublished-,300,IBS:127.0.0.1\n"
      "Pvt,33,pvt33.example.org,Example_City,Example_Sysop,-Unpublished-,300,IBN\n"
      "Pvt,34,None,Example_City,Example_Sysop,-Unpublished-,300,CM\n"
      "Down,35,Down,Example_City,Example_Sysop,-Unpublished-,300,IBN:127.0.0.1:24635\n");
  // a default node lends no host to a private node that publishes none
  ftnaddress def = addr(DEFNODE_ADDRESS);
  // Port 24699 appears in no list entry, so it would give away a host borrowed from the default
  // node. Node 34 must show "-" instead.
  add_node(&def, "127.0.0.1:24699", nullptr, '-', nullptr, nullptr, -1, -1, -1, 0, 0);
  havedefnode = 1;
  use(nl_dir + "/net.txt");
  // Pvt bars a call when the entry offers no host; nodes 30 to 33 each get one, from IBN, INA, IBS
  // or the system name. Down bars it even with a host, as node 35 shows: its host list is filled
  // but it is not called.
  struct Case {
    const char* addr;
    const char* hosts;
    bool called;
  } cases[] = {
      {"2:5020/30@fidonet", "127.0.0.1:24630", true},
      {"2:5020/31@fidonet", "pvt.example.org", true},
      {"2:5020/32@fidonet", "127.0.0.1:24553", true},
      {"2:5020/33@fidonet", "pvt33.example.org", true},
      {"2:5020/34@fidonet", "-", false},
      {"2:5020/35@fidonet", "127.0.0.1:24635", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    nodelist_rescan();
    node_info* n = lookup(c.addr);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n->host_list, c.hosts);
    n->mail_flavour = 'c';
    // The very record looked up must come back, not merely some node with mail.
    EXPECT_EQ(q_not_empty(), c.called ? n : nullptr);
    // Cleared again so that this node cannot be returned by the queue in the next case.
    n->mail_flavour = 0;
  }
  EXPECT_NE(log_text().find("2:5020/34@fidonet is Pvt in the nodelist, not called"),
            std::string::npos);
}

TEST_F(Nodelist, NewestDayNumberIsReadAndAChangeReachesKnownNodes) {
  const std::string old_list = nl_dir + "/nodelist.358";
  put(old_list, NET_5020);
  // Makes the list for day 358 older than the one for day 001 written below. By number 358 is the
  // greater, so the file time has to decide, as it must when the year turns.
  set_mtime(old_list, -100);
  put(nl_dir + "/nodelist.txt", "not a day number\n");
  // Both files match the pattern and are newer than nodelist.358, yet must be ignored: their
  // suffixes are not three digits.
  put(nl_dir + "/nodelist.1234", "not a day number either\n");
  use(nl_dir + "/nodelist.*");
  node_info* three = lookup("2:5020/3@fidonet");
  EXPECT_EQ(*three->host_list, "127.0.0.1:24601");

  // a newer day number, written later: its hosts from the next scan on
  std::string text = NET_5020;
  // The first "24601" is the port of node 3; the new port has the same length and nothing else in
  // the list changes.
  text.replace(text.find("24601"), 5, "24611");
  put(nl_dir + "/nodelist.001", text);
  nodelist_rescan();
  // The record is updated in place: the pointer from before the rescan stays valid and shows the
  // new port.
  EXPECT_EQ(lookup("2:5020/3@fidonet"), three);
  EXPECT_EQ(*three->host_list, "127.0.0.1:24611");

  // the file cannot be read: logged once, the table read before stays
  std::filesystem::remove(nl_dir + "/nodelist.001");
  // A directory whose name fits the pattern and has a proper day number, but which must not count
  // as a file. With the two real lists gone, nothing is left to match.
  std::filesystem::create_directory(nl_dir + "/nodelist.002");
  std::filesystem::remove(old_list);
  nodelist_rescan();
  // Scanned twice to show that a failure which persists is logged once; the find and rfind below
  // meet at the same position just when there is a single message.
  nodelist_rescan();
  EXPECT_EQ(*lookup("2:5020/3@fidonet")->host_list, "127.0.0.1:24611");
  std::string log = log_text();
  EXPECT_NE(log.find("nodelist " + nl_dir + "/nodelist.*: no file matches"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("no file matches"), log.rfind("no file matches"));

  // a node removed from the new list falls back to what is known without it
  text = NET_5020;
  // Cuts from the start of the line of node 3 up to the start of "Down,4", which removes exactly
  // that line with its newline.
  text.erase(text.find(",3,Three"), text.find("Down,4") - text.find(",3,Three"));
  put(nl_dir + "/nodelist.003", text);
  nodelist_rescan();
  EXPECT_EQ(*lookup("2:5020/3@fidonet")->host_list, "-");
  // Read through the pointer taken at the start of the test: the record outlives the entry and
  // loses its mark from the nodelist.
  EXPECT_EQ(three->nodelist_kind, 0);
}

TEST_F(Nodelist, AnUnreadableFileKeepsTheOldTable) {
  const std::string file = nl_dir + "/net.txt";
  put(file, NET_5020);
  use(file);
  EXPECT_EQ(*lookup("2:5020/2@fidonet")->host_list, "two.example.org");
  std::filesystem::remove(file);
  // A directory in place of the file makes the read fail although the path exists. The file has to
  // be removed first, as create_directory does not replace it.
  std::filesystem::create_directory(file);
  nodelist_rescan();
  EXPECT_EQ(*lookup("2:5020/2@fidonet")->host_list, "two.example.org");
  // The path appears twice in the message, first as configured and then as the file that was
  // tried; the two are equal here because the name has no wildcard.
  EXPECT_NE(log_text().find("nodelist " + file + ": " + file + ": Invalid argument"),
            std::string::npos)
      << log_text();
}

TEST_F(Nodelist, ListingShowsEntriesOfEachNodelist) {
  put(nl_dir + "/net.txt", NET_5020);
  use(nl_dir + "/net.txt");
  // The second nodelist joins the first, and its missing file shows as 0 entries without
  // disturbing the other.
  use(nl_dir + "/missing.txt");
  // The 8 counts every entry of the list, Zone, Host and node 7 included, and not just the five
  // that can be looked up. Lines come in the order of configuration.
  EXPECT_EQ(captured([](FILE* f) { nodelist_print(f); }),
            "nodelist fidonet " + nl_dir + "/net.txt: 8 entries\n"
            "nodelist fidonet " + nl_dir + "/missing.txt: 0 entries\n");
}

} // namespace
