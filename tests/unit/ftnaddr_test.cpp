// ftnaddr_test.cpp - address grammar, completion, text form, order, host and file names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/ftndom.hpp"
#include "config/readcfg.hpp"
#include "config/settings.hpp"
#include "ftn/ftnaddr.hpp"

namespace {

// Checks how address text becomes an ftnaddress and how that turns back into text, a host name or
// an outbound path. Test strings go through parsed(), and the resulting fields or derived names
// are compared with tables of expected values. The domain table, the own addresses and root_domain
// are global state, so SetUp resets the configuration and builds the same small domain table
// before each test. Expectations about aliases, default zones and paths depend on those four
// domains.
class Ftnaddr : public ::testing::Test {
protected:
  void SetUp() override {
    settings_reset();
    readcfg_reset();
    domain_info* fidonet = add_domain("fidonet", "/var/spool/ftn", "outbound", 2, nullptr);
    // An alias has no path or zone of its own; names using it resolve through the domain given
    // last.
    domain_info* fido = add_domain("fido", nullptr, nullptr, 0, fidonet);
    add_domain("fnet", nullptr, nullptr, 0, fido->alias_of); // as the reader stores an alias of an alias
    // A parent of "/" shows that joining the parts adds no second slash: 3:1/1 gives
    // /out/00010001.
    add_domain("rootnet", "/", "out", 3, nullptr);
  }
  void TearDown() override { readcfg_reset(); }

  static std::string str(const ftnaddress& fa) {
    char buf[FTNADDR_STR_SIZE];
    // The text is copied into the returned std::string, so nothing refers to buf after the call.
    return ftnaddress_to_str(buf, &fa);
  }
  static ftnaddress parsed(const char* text) {
    ftnaddress fa;
    // An ASSERT macro needs a void function, so a failed parse is recorded here and the test goes
    // on.
    EXPECT_EQ(parse_ftnaddress(text, &fa), 1) << text;
    return fa;
  }
};

TEST_F(Ftnaddr, AcceptedForms) {
  // A missing zone, net or node is -1, while a missing point is 0 once a node is given. Aliases
  // are stored under the main domain's name, but an unknown domain keeps its spelling. The longest
  // domain here has 32 characters.
  struct Case {
    const char* text;
    const char* domain;
    int zone, net, node, point;
    const char* printed;
  } cases[] = {
      {"2:5020/100", "", 2, 5020, 100, 0, "2:5020/100"},
      {"2:5020/100.7", "", 2, 5020, 100, 7, "2:5020/100.7"},
      {"2:5020/100@fidonet", "fidonet", 2, 5020, 100, 0, "2:5020/100@fidonet"},
      {"2:5020/100.0@fidonet", "fidonet", 2, 5020, 100, 0, "2:5020/100@fidonet"},
      {"2:5020/100.7@FidoNet", "fidonet", 2, 5020, 100, 7, "2:5020/100.7@fidonet"},
      {"2:5020/100@fido", "fidonet", 2, 5020, 100, 0, "2:5020/100@fidonet"},
      {"2:5020/100@fnet", "fidonet", 2, 5020, 100, 0, "2:5020/100@fidonet"},
      {"2:5020/100@Other-Net.org", "Other-Net.org", 2, 5020, 100, 0, "2:5020/100@Other-Net.org"},
      {"5020/100", "", -1, 5020, 100, 0, "5020/100"},
      {"5020/100.3", "", -1, 5020, 100, 3, "5020/100.3"},
      {"100", "", -1, -1, 100, 0, "/100"},
      {"100.3", "", -1, -1, 100, 3, "/100.3"},
      {".5", "", -1, -1, -1, 5, ".5"},
      {"/100", "", -1, -1, 100, 0, "/100"},
      {"0:0/0.0@defnode", "defnode", 0, 0, 0, 0, "0:0/0@defnode"},
      {"2:5020/100@abcdefghijklmnopqrstuvwxyz012345", "abcdefghijklmnopqrstuvwxyz012345", 2, 5020,
       100, 0, "2:5020/100@abcdefghijklmnopqrstuvwxyz012345"},
      {"2147483647:1/1", "", 2147483647, 1, 1, 0, "2147483647:1/1"},
  };
  for (const auto& c : cases) {
    ftnaddress fa = parsed(c.text);
    EXPECT_STREQ(fa.domain, c.domain) << c.text;
    EXPECT_EQ(fa.zone, c.zone) << c.text;
    EXPECT_EQ(fa.net, c.net) << c.text;
    EXPECT_EQ(fa.node, c.node) << c.text;
    EXPECT_EQ(fa.point, c.point) << c.text;
    EXPECT_EQ(str(fa), c.printed) << c.text;
  }
}

TEST_F(Ftnaddr, RejectedForms) {
  // Parsing must use up the whole string, so stray spaces and trailing characters are refused. A
  // domain needs a zone before it, 33 characters are too many for one, and 99999999999 does not
  // fit an int.
  const char* cases[] = {
      "", "2:5020", "2:5020/100@", "2:5020/100 ", " 2:5020/100", "2:5020/100.", "5020/100@fidonet",
      "100@fidonet", "2:/100", "2:5020/", "2:5020/100@abcdefghijklmnopqrstuvwxyz0123456",
      "2:5020/100@@x", "2:5020/100.1.2", "2:5020/*", "-2:5020/100", "2:5020/100#", "fidonet",
      "2:5020/100/1", "2:5020/100x", "2:5020/99999999999", ":5020/100", "2:5020/100@fido net",
      "2:5020/100\xc3\xa4",
  };
  for (const char* text : cases) {
    ftnaddress fa;
    EXPECT_EQ(parse_ftnaddress(text, &fa), 0) << "'" << text << "'";
  }
}

TEST_F(Ftnaddr, CompletionFromTheMainAddress) {
  ftnaddress main_addr = parsed("2:5020/1@fidonet");
  // Order matters: the address added first supplies the missing parts, and the later 1:1/1@other
  // must not affect them.
  add_own_address(main_addr);
  add_own_address(parsed("1:1/1@other"));
  // Only the missing parts are filled in: ".7" takes zone, net and node from 2:5020/1, while
  // "3:4/5" takes just the domain.
  struct Case {
    const char* text;
    const char* completed;
  } cases[] = {
      {"5020/100", "2:5020/100@fidonet"},
      {"100", "2:5020/100@fidonet"},
      {".7", "2:5020/1.7@fidonet"},
      {"3:4/5", "3:4/5@fidonet"},
      {"3:4/5.6@zzz", "3:4/5.6@zzz"},
  };
  for (const auto& c : cases) {
    ftnaddress fa = parsed(c.text);
    exp_ftnaddress(&fa);
    EXPECT_EQ(str(fa), c.completed) << c.text;
  }
}

TEST_F(Ftnaddr, CompletionWithoutOwnAddressIsFatal) {
  ftnaddress fa = parsed("5020/100");
  // EXPECT_EXIT runs the call in a child process, so the exit with code 1 does not end the test
  // program; the message is matched against its stderr.
  EXPECT_EXIT(exp_ftnaddress(&fa), ::testing::ExitedWithCode(1),
              "you should define your address right after domains");
}

TEST_F(Ftnaddr, Ordering) {
  ftnaddress a = parsed("2:5020/100@fidonet"), b = parsed("2:5020/100.1@fidonet");
  EXPECT_LT(ftnaddress_cmp(&a, &b), 0);
  EXPECT_GT(ftnaddress_cmp(&b, &a), 0);
  ftnaddress upper = parsed("1:1/1@FIDONET"), lower = parsed("1:1/1@fidonet");
  strcpy(upper.domain, "FIDONET"); // the lookup would give the configured spelling
  EXPECT_EQ(ftnaddress_cmp(&upper, &lower), 0);
  // the domain decides before the numbers
  ftnaddress x = parsed("1:1/1@aaa"), y = parsed("9:9/9@bbb");
  EXPECT_LT(ftnaddress_cmp(&x, &y), 0);
  // then zone, net, node, point as differences
  ftnaddress z1 = parsed("1:9/9"), z2 = parsed("2:1/1");
  // The zone difference 1 - 2 decides, although the first address has the larger net and node.
  EXPECT_EQ(ftnaddress_cmp(&z1, &z2), -1);
  ftnaddress n1 = parsed("2:10/5"), n2 = parsed("2:7/5");
  // The result is the plain difference of the nets, 10 - 7 = 3.
  EXPECT_EQ(ftnaddress_cmp(&n1, &n2), 3);
  // null first, two nulls equal
  EXPECT_LT(ftnaddress_cmp(nullptr, &a), 0);
  EXPECT_GT(ftnaddress_cmp(&a, nullptr), 0);
  EXPECT_EQ(ftnaddress_cmp(nullptr, nullptr), 0);
  // extremes keep their sign
  ftnaddress big = parsed("2147483647:1/1");
  // The zones are 2147483647 and -1, whose difference of 2147483648 overflows an int. Net, node
  // and point are made equal below, so the zone alone decides the sign.
  ftnaddress neg = ftnaddress_empty();
  neg.net = neg.node = 1;
  neg.point = 0;
  EXPECT_GT(ftnaddress_cmp(&big, &neg), 0);
  EXPECT_LT(ftnaddress_cmp(&neg, &big), 0);
}

TEST_F(Ftnaddr, EmptyAddress) {
  // Here the point is -1 as well, unlike a parsed address that has a node.
  ftnaddress fa = ftnaddress_empty();
  EXPECT_STREQ(fa.domain, "");
  EXPECT_EQ(fa.zone, -1);
  EXPECT_EQ(fa.net, -1);
  EXPECT_EQ(fa.node, -1);
  EXPECT_EQ(fa.point, -1);
}

TEST_F(Ftnaddr, HostNames) {
  char buf[FTNADDR_HOSTNAME_SIZE];
  ftnaddress node = parsed("2:5020/100"), point = parsed("2:5020/100.7");
  // Parts run from the smallest to the zone, and a point of 0 gets no label.
  EXPECT_STREQ(ftnaddress_to_domain(buf, &node), (std::string("f100.n5020.z2.") + DEFAULT_ROOT_DOMAIN).c_str());
  strcpy(root_domain, "kestp.example");
  EXPECT_STREQ(ftnaddress_to_domain(buf, &point), "p7.f100.n5020.z2.kestp.example");
  // the whole name stays within 63 characters
  std::string long_root(60, 'r');
  strcpy(root_domain, long_root.c_str());
  ftnaddress_to_domain(buf, &point);
  // The prefix "p7.f100.n5020.z2." has 17 characters, so with the 60 of the root the name would be
  // 77 long; 46 of the root remain.
  EXPECT_EQ(strlen(buf), 63u);
  EXPECT_EQ(std::string(buf), ("p7.f100.n5020.z2." + long_root).substr(0, 63));
}

TEST_F(Ftnaddr, OutboundFileNames) {
  // Net and node are four hex digits each: 5020 is 139c and 100 is 0064. A zone other than the
  // domain's default adds a suffix of at least three hex digits, so 4096 becomes .1000. A non-zero
  // point adds a .pnt directory and an eight-digit name. An unknown domain gives an empty string.
  struct Case {
    const char* addr;
    const char* file;
  } cases[] = {
      {"2:5020/100@fidonet", "/var/spool/ftn/outbound/139c0064"},
      {"2:5020/100.7@fidonet", "/var/spool/ftn/outbound/139c0064.pnt/00000007"},
      {"1:5020/100@fidonet", "/var/spool/ftn/outbound.001/139c0064"},
      {"4096:1/2@fidonet", "/var/spool/ftn/outbound.1000/00010002"},
      {"2:65535/65535.4294967@fidonet", "/var/spool/ftn/outbound/ffffffff.pnt/00418937"},
      {"2:5020/100@fido", "/var/spool/ftn/outbound/139c0064"},
      {"3:1/1@rootnet", "/out/00010001"},
      {"4:1/1.1@rootnet", "/out.004/00010001.pnt/00000001"},
      {"2:5020/100@unknown", ""},
  };
  for (const auto& c : cases) {
    ftnaddress fa = parsed(c.addr);
    char buf[FTNADDR_FILENAME_SIZE];
    EXPECT_STREQ(ftnaddress_to_filename(buf, &fa), c.file) << c.addr;
  }
  // an address built elsewhere may still name an alias
  ftnaddress fa = parsed("2:5020/100");
  // Written after parsing, because parsing would already have replaced the alias; the path lookup
  // must resolve it itself, ignoring case.
  strcpy(fa.domain, "FIDO");
  char buf[FTNADDR_FILENAME_SIZE];
  EXPECT_STREQ(ftnaddress_to_filename(buf, &fa), "/var/spool/ftn/outbound/139c0064");
}

TEST_F(Ftnaddr, OutboundFileNameIsCut) {
  std::string parent(5000, 'p');
  add_domain("longnet", ("/" + parent).c_str(), "out", 2, nullptr);
  ftnaddress fa = parsed("2:1/1@longnet");
  char buf[FTNADDR_FILENAME_SIZE];
  ftnaddress_to_filename(buf, &fa);
  // In full the path would be 1 + 5000 + 4 + 9 = 5014 characters long; it is cut and still
  // terminated.
  EXPECT_EQ(strlen(buf), 4094u);
}

} // namespace
