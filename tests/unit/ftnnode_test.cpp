// ftnnode_test.cpp - node lines, merge rules, the passwords file, default-node lookup,
// the lazy sort, walks that add records, stable records and the listing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "config/ftndom.hpp"
#include "config/ftnnode.hpp"
#include "config/readcfg.hpp"
#include "config/settings.hpp"
#include "test_addr.hpp"

namespace {

class Ftnnode : public ::testing::Test {
protected:
  std::string dir;

  void SetUp() override {
    settings_reset();
    readcfg_reset();
    char tmpl[] = "/tmp/kestd-ftnnode-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
  }
  void TearDown() override {
    readcfg_reset();
    settings_reset();
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  }

  // read - a configuration with the required lines and the given ones.
  void read(const std::string& lines) {
    std::string p = dir + "/kestd.conf";
    std::ofstream(p) << "sysname s\nsysop s\nlocation l\nnodeinfo n\n"
                        "domain fidonet " << dir << "/outbound 2\n"
                        "address 2:5020/1\n"
                     << lines;
    readcfg(p.c_str());
  }
  static ftnaddress addr(const char* text) { return ::addr(text, true); }
  // listing - what print_node_info writes.
  static std::string listing() {
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    print_node_info(out);
    fclose(out);
    std::string text(buf, len);
    free(buf);
    return text;
  }
  static node_info* node(const char* text) {
    ftnaddress fa = addr(text);
    return get_node_info(&fa);
  }
};

TEST_F(Ftnnode, NodeLineFieldsAndOptions) {
  read("node 2:5020/2 h1,h2:100 pw Crash /tmp/obox/ /tmp/ibox\\\\ -md -IP -crypt\n"
       "node 5020/3 - - - - - -nd\n"
       "node 2:5020/4 -nr host -md -nomd\n"
       "node 5 -\n");
  node_info* n = node("2:5020/2");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->host_list, "h1,h2:100");
  EXPECT_STREQ(n->password, "pw");
  EXPECT_EQ(n->box_flavour, 'C');
  EXPECT_EQ(n->out_box, "/tmp/obox");
  EXPECT_EQ(n->in_box, "/tmp/ibox");
  EXPECT_EQ(n->md_mode, 1);
  EXPECT_EQ(n->ip_check, 1);
  EXPECT_EQ(n->crypt_mode, 1);
  EXPECT_EQ(n->nr_mode, 0);
  EXPECT_EQ(n->nd_mode, 0);

  node_info* nd = node("2:5020/3");
  EXPECT_EQ(nd->nr_mode, 1); // -nd implies NR
  EXPECT_EQ(nd->nd_mode, 1);
  EXPECT_EQ(nd->host_list, "-"); // no hosts and no default node: never called
  EXPECT_STREQ(nd->password, "-");
  EXPECT_EQ(nd->box_flavour, 'f');
  EXPECT_FALSE(nd->out_box);

  node_info* opt = node("2:5020/4");
  EXPECT_EQ(opt->host_list, "host"); // options may stand anywhere
  EXPECT_EQ(opt->nr_mode, 1);
  EXPECT_EQ(opt->md_mode, -1); // -md then -nomd: the last one on the line
  EXPECT_EQ(node("2:5020/5")->host_list, "-");
  EXPECT_EQ(node("2:5020/6"), nullptr);
}

TEST_F(Ftnnode, TlsOptionsMergeLendAndList) {
  const std::string pin(64, 'a');
  std::string printed; // the form the command line tools print: upper case, colons
  for (int i = 0; i < 32; ++i) printed += i ? ":AA" : "AA";
  read("node 2:5020/2 h1 -tls\n"
       "node 2:5020/3 h3 -tls-pin " + printed + "\n"
       "node 2:5020/3 h3b\n"
       "node 2:5020/4 - pw4\n"
       "node 2:5020/5 h5\n"
       "defnode localhost -TLS\n");
  struct Case {
    const char* addr;
    int mode;
    std::string pin;
  } cases[] = {
      {"2:5020/2", 1, ""},
      {"2:5020/3", 1, pin}, // a pin calls inside TLS; a later line keeps both
      {"2:5020/4", 1, ""},  // hostless: borrows the default node's -tls
      {"2:5020/5", 0, ""},  // a node of its own hosts borrows nothing
      {"2:5020/6", 1, ""},  // unlisted: the default node's
  };
  for (const Case& c : cases) {
    node_info* n = node(c.addr);
    ASSERT_NE(n, nullptr) << c.addr;
    EXPECT_EQ(n->tls_mode, c.mode) << c.addr;
    EXPECT_EQ(n->tls_pin, c.pin) << c.addr;
  }
  std::string text = listing();
  EXPECT_NE(text.find("2:5020/3@fidonet     h3b - f - - -TLS -TLS-PIN " + pin + "\n"),
            std::string::npos)
      << text;
}

TEST_F(Ftnnode, LinkOptionsMergeLendAndList) {
  read("domain othernet " + dir + "/other 1\n"
       "address 1:2/3@othernet\n"
       "node 2:5020/2 h2 -akas 2:5020/1,1:2/3@othernet -rate 2000000\n"
       "node 2:5020/2 h2b -nocompress\n"
       "node 2:5020/4 - pw4\n"
       "node 2:5020/5 h5\n"
       "defnode localhost -rate 500 -nocompress -akas 2:5020/1\n");
  struct Case {
    const char* addr;
    size_t akas; // 0: not given
    long rate;
    bool nocompress;
  } cases[] = {
      {"2:5020/2", 2, 2000000, true}, // a later line keeps what an earlier one gave
      {"2:5020/4", 1, 500, true},     // hostless: borrows the default node's
      {"2:5020/5", 0, 0, false},      // a node of its own hosts borrows nothing
      {"2:5020/6", 1, 500, true},     // unlisted: the default node's
  };
  for (const Case& c : cases) {
    node_info* n = node(c.addr);
    ASSERT_NE(n, nullptr) << c.addr;
    EXPECT_EQ(n->akas_given, c.akas != 0) << c.addr;
    EXPECT_EQ(n->present_akas.size(), c.akas) << c.addr;
    EXPECT_EQ(n->rate, c.rate) << c.addr;
    EXPECT_EQ(n->nocompress, c.nocompress) << c.addr;
  }
  ftnaddress other = addr("1:2/3@othernet");
  EXPECT_EQ(ftnaddress_cmp(&node("2:5020/2")->present_akas[1], &other), 0);
  std::string text = listing();
  EXPECT_NE(text.find("2:5020/2@fidonet     h2b - f - - -AKAS 2:5020/1@fidonet,1:2/3@othernet "
                      "-RATE 2000000 -NOCOMPRESS\n"),
            std::string::npos)
      << text;
}

TEST_F(Ftnnode, MergeRules) {
  read("node 2:5020/2 first-host pw1 h /box1 - -md -ip -nr -crypt\n"
       "node 2:5020/2 second-host - - - /in2 -nomd\n"
       "node 2:5020/2 - pw2 d \"\"\n");
  node_info* n = node("2:5020/2");
  EXPECT_EQ(n->host_list, "second-host"); // later hosts replace
  EXPECT_EQ(n->md_mode, 1);               // first non-zero md_mode stays
  EXPECT_EQ(n->ip_check, 1);
  EXPECT_EQ(n->nr_mode, 1); // not given again: kept
  EXPECT_EQ(n->crypt_mode, 1);
  EXPECT_STREQ(n->password, "pw2");
  EXPECT_EQ(n->box_flavour, 'd');
  EXPECT_EQ(n->out_box, ""); // an empty box path given replaces the old one
  EXPECT_EQ(n->in_box, "/in2");

  // add_node directly: -1 leaves nr, nd, crypt; a later given value wins
  ftnaddress fa = addr("2:5020/2");
  add_node(&fa, "", "", '-', nullptr, nullptr, 0, -1, 0, -1, 0);
  EXPECT_EQ(n->nr_mode, 0);
  EXPECT_EQ(n->crypt_mode, 0);
  EXPECT_EQ(n->md_mode, 1);
  EXPECT_EQ(n->host_list, "second-host"); // an empty host list changes nothing
  EXPECT_STREQ(n->password, "pw2");
  EXPECT_EQ(nNod, 1);

  // passwords are cut to 40 characters
  std::string longpw(50, 'p');
  add_node(&fa, nullptr, longpw.c_str(), '-', nullptr, nullptr, -1, -1, -1, 0, 0);
  EXPECT_EQ(std::string(n->password), longpw.substr(0, 40));
}

TEST_F(Ftnnode, PasswordsFileAmendsAndAdds) {
  std::ofstream(dir + "/pw") << "# comment line\n"
                                "  2:5020/2   file-pw   trailing words\n"
                                "5020/7 pw-\\x41\n"
                                "not-an-address pw\n"
                                "2:5020/8\n"
                                "\"2:5020/9\" \"quoted pw\"\n";
  read("node 2:5020/2 host-a line-pw - - - -md\n"
       "passwords " + dir + "/pw\n"
       "node 2:5020/7 host-b\n");
  node_info* a = node("2:5020/2");
  EXPECT_STREQ(a->password, "file-pw");
  EXPECT_EQ(a->host_list, "host-a");
  EXPECT_EQ(a->md_mode, 1);
  node_info* b = node("2:5020/7");
  EXPECT_STREQ(b->password, "pw-\\x41"); // read literally
  EXPECT_EQ(b->host_list, "host-b");
  EXPECT_EQ(node("2:5020/8"), nullptr); // no password word: passed over
  EXPECT_STREQ(node("2:5020/9")->password, "quoted pw");
  EXPECT_EQ(nNod, 3);
}

TEST_F(Ftnnode, DefaultNodeLendsAResolvingHost) {
  read("oport 2001\n"
       "defnode nosuch.invalid:1,localhost:2003,127.0.0.1 - h /obox /ibox -nr -crypt -md -ip\n");
  EXPECT_EQ(havedefnode, 1);
  node_info* n = node("2:5020/50");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->host_list, "localhost:2003"); // the first host that resolves
  EXPECT_EQ(n->box_flavour, 'h');
  EXPECT_EQ(n->out_box, "/obox");
  EXPECT_EQ(n->in_box, "/ibox");
  EXPECT_EQ(n->nr_mode, 1);
  EXPECT_EQ(n->crypt_mode, 1);
  EXPECT_EQ(n->md_mode, 1);
  EXPECT_EQ(n->ip_check, 1);
  EXPECT_STREQ(n->password, "-");
  EXPECT_EQ(node("2:5020/50"), n); // once per record
  EXPECT_EQ(nNod, 2);
}

TEST_F(Ftnnode, DefaultNodeWithoutAResolvingHost) {
  read("defnode nosuch.invalid,also.invalid:2000\n");
  EXPECT_EQ(node("2:5020/51")->host_list, "-");
}

TEST_F(Ftnnode, DefaultNodeLendsAnIPv6AddressInBrackets) {
  read("defnode nosuch.invalid,[::1]:2005\n");
  EXPECT_EQ(node("2:5020/54")->host_list, "[::1]:2005");
}

TEST_F(Ftnnode, HostListsThatCannotBeCalledAreErrorsOfTheirLine) {
  for (const char* list : {"[::1", "[::1]:99999", "127.0.0.1:65536", "127.0.0.1:0",
                           "localhost,localhost:nosuchservice", "[::1]x"}) {
    for (const char* kw : {"node 2:5020/50", "defnode"}) {
      std::string line = std::string(kw) + " " + list + "\n";
      EXPECT_EXIT(read(line), ::testing::ExitedWithCode(1),
                  "kestd.conf: 7: .*: error parsing host list \\(word [12]\\)")
          << line;
    }
  }
  read("node 2:5020/50 [::1]:2005,localhost;*,127.0.0.1:24554\n");
  EXPECT_EQ(node("2:5020/50")->host_list, "[::1]:2005,localhost;*,127.0.0.1:24554");
}

TEST_F(Ftnnode, DefaultNodeWithoutHostsAndNoDefaultNode) {
  read("defnode - - - - - -nd\n");
  node_info* n = node("2:5020/53");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->host_list, "-");
  EXPECT_EQ(n->nd_mode, 1);

  readcfg_reset();
  read("");
  EXPECT_EQ(node("2:5020/53"), nullptr);
}

TEST_F(Ftnnode, HostlessNodeBorrowsOnlyWhatItsOwnLinesDidNotGive) {
  std::ofstream(dir + "/pw") << "2:5020/60 pw60\n2:5020/61 pw61\n";
  read("passwords " + dir + "/pw\n"
       "node 2:5020/61 - - - - - -md -ip -crypt\n"
       "node 2:5020/62 - - - - - -nomd\n"
       "defnode localhost:2004 - - - - -nomd -nd\n");
  node_info* plain = node("2:5020/60");
  EXPECT_EQ(plain->host_list, "localhost:2004");
  EXPECT_STREQ(plain->password, "pw60");
  EXPECT_EQ(plain->md_mode, -1); // nothing of its own: the default node's
  EXPECT_EQ(plain->nr_mode, 1);
  EXPECT_EQ(plain->nd_mode, 1);
  EXPECT_EQ(plain->ip_check, 0);

  node_info* strict = node("2:5020/61");
  EXPECT_EQ(strict->host_list, "localhost:2004");
  EXPECT_STREQ(strict->password, "pw61");
  EXPECT_EQ(strict->md_mode, 1);  // its own -md is never relaxed by defnode
  EXPECT_EQ(strict->ip_check, 1); // nor its -ip
  EXPECT_EQ(strict->crypt_mode, 1);
  EXPECT_EQ(strict->nd_mode, 1); // not given by its lines: borrowed

  EXPECT_EQ(node("2:5020/62")->md_mode, -1);
}

TEST_F(Ftnnode, SortedAndStableRecords) {
  read("node 2:5020/30 c\nnode 2:5020/10 a\nnode 1:1/1@other b\nnode 2:5020/20.1 d\n");
  node_info* first = node("2:5020/10");
  ftnaddress fa = addr("2:5020/5");
  add_node(&fa, "x", nullptr, '-', nullptr, nullptr, -1, -1, -1, 0, 0);
  // Grow the table well past any initial capacity, in a scrambled order (as a scan finds
  // outbound files): every record is found at once, before and after the table has taken
  // it into its order.
  for (int i = 0; i < 1000; ++i) {
    std::string text = "2:5020/" + std::to_string(100 + (i * 7919) % 1000);
    ftnaddress more = addr(text.c_str());
    add_node(&more, "h", nullptr, '-', nullptr, nullptr, -1, -1, -1, 0, 0);
    ASSERT_NE(node(text.c_str()), nullptr) << text;
    ASSERT_EQ(node(text.c_str())->host_list, "h");
  }
  for (int i = 100; i < 1100; ++i)
    ASSERT_NE(node(("2:5020/" + std::to_string(i)).c_str()), nullptr) << i;
  EXPECT_EQ(nNod, 1005);
  EXPECT_EQ(node("2:5020/10"), first);
  EXPECT_EQ(first->host_list, "a");
  // domain names are compared without case: another spelling is the same record
  ftnaddress upper = addr("2:5020/10");
  std::strcpy(upper.domain, "FidoNet");
  EXPECT_EQ(get_node_info(&upper), first);
  add_node(&upper, "a2", nullptr, '-', nullptr, nullptr, -1, -1, -1, 0, 0);
  EXPECT_EQ(nNod, 1005);
  EXPECT_EQ(first->host_list, "a2");
  ftnaddress zed = addr("1:1/1@other");
  std::strcpy(zed.domain, "Zed");
  add_node(&zed, "z", nullptr, '-', nullptr, nullptr, -1, -1, -1, 0, 0);

  std::vector<std::string> order;
  foreach_node(
      [](node_info* n, void* arg) {
        char buf[FTNADDR_STR_SIZE];
        static_cast<std::vector<std::string>*>(arg)->push_back(ftnaddress_to_str(buf, &n->addr));
        return 0;
      },
      &order);
  ASSERT_GE(order.size(), 5u);
  EXPECT_EQ(order[0], "2:5020/5@fidonet");
  EXPECT_EQ(order[1], "2:5020/10@fidonet");
  EXPECT_EQ(order[2], "2:5020/20.1@fidonet");
  EXPECT_EQ(order[3], "2:5020/30@fidonet");
  EXPECT_EQ(order.back(), "1:1/1@Zed"); // domains sort first, without case: fidonet < other < Zed
  EXPECT_EQ(order[order.size() - 2], "1:1/1@other");
  for (size_t i = 4; i + 2 < order.size(); ++i) // the scrambled ones in their order too
    EXPECT_EQ(order[i], "2:5020/" + std::to_string(100 + i - 4) + "@fidonet");
}

struct WalkState {
  std::vector<const node_info*> seen;
  int added = 0;
};

TEST_F(Ftnnode, WalkVisitsEveryRecordOnceWhenLookupsAddAndSort) {
  read("node 2:5020/40 h\nnode 2:5020/41\nnode 2:5020/42 h\ndefnode localhost\n");
  WalkState st;
  int rc = foreach_node(
      [](node_info* n, void* arg) {
        auto* s = static_cast<WalkState*>(arg);
        s->seen.push_back(n);
        EXPECT_TRUE(n->host_list) << "hosts are filled in before the callback";
        if (s->added < 3) { // lookups of unlisted addresses add records and sort
          ftnaddress fa;
          parse_ftnaddress(("2:5020/" + std::to_string(1 + s->added)).c_str(), &fa);
          exp_ftnaddress(&fa);
          ++s->added;
          get_node_info(&fa);
        }
        return 0;
      },
      &st);
  EXPECT_EQ(rc, 0);
  std::set<const node_info*> unique(st.seen.begin(), st.seen.end());
  EXPECT_EQ(unique.size(), st.seen.size()); // nobody twice
  EXPECT_EQ(static_cast<int>(st.seen.size()), nNod); // nobody missed, added ones included
  EXPECT_EQ(node("2:5020/41")->host_list, "localhost:" + std::to_string(oport));

  // a non-zero result stops the walk and is returned
  int calls = 0;
  EXPECT_EQ(foreach_node([](node_info*, void* arg) { return ++*static_cast<int*>(arg) == 2 ? 7 : 0; },
                         &calls),
            7);
  EXPECT_EQ(calls, 2);
}

TEST_F(Ftnnode, ListingMasksPasswords) {
  read("node 2:5020/2 h1,h2 Secret1 c /o /i -nd\n"
       "node 2:5020/12345.6789 h2\n"
       "node 2:5020/3 - - - - - -nr\n"
       "defnode * defpw\n");
  std::string text = listing();
  EXPECT_EQ(text,
            "0:0/0@defnode        * ******** f - -\n"
            "2:5020/2@fidonet     h1,h2 ******** c /o /i -NR -ND\n"
            "2:5020/3@fidonet     - - f - - -NR\n"
            "2:5020/12345.6789@fi h2 - f - -\n");
  EXPECT_EQ(text.find("Secret1"), std::string::npos);
  EXPECT_EQ(text.find("defpw"), std::string::npos);
}

TEST_F(Ftnnode, DefaultNodeIsAnOrdinaryRecord) {
  read("defnode localhost\n");
  ftnaddress def;
  ASSERT_TRUE(parse_ftnaddress(DEFNODE_ADDRESS, &def));
  node_info* n = get_node_info(&def);
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(n->addr.domain, "defnode");
  EXPECT_EQ(n->addr.zone, 0);
  EXPECT_EQ(n->host_list, "localhost");
}

} // namespace
