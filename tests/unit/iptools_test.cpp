// iptools_test.cpp - ports, peer names, non-blocking sockets, wire names.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "net/iptools.hpp"

namespace {

// Gives the TCP port in host byte order, or -1 when the services database has no such entry. The
// tests use it to work out what to expect on the machine they run on, so a missing entry changes
// or skips a check instead of failing it.
int service_port(const char* name) {
  struct servent* se = getservbyname(name, "tcp");
  return se ? ntohs(static_cast<unsigned short>(se->s_port)) : -1;
}

TEST(FindPort, NamesNumbersAndErrors) {
  int kestp = service_port("kestp");
  // An empty string asks for the default port: the kestp service if the machine lists it, else
  // 24554.
  EXPECT_EQ(find_port(""), kestp > 0 ? kestp : 24554);
  EXPECT_EQ(find_port("2000"), 2000);
  EXPECT_EQ(find_port("65535"), 65535);
  EXPECT_EQ(find_port("24554x"), 24554); // the number at the start
  if (int ftp = service_port("ftp"); ftp > 0) {
    EXPECT_EQ(find_port("ftp"), ftp);
  }
  EXPECT_EQ(find_port("nosuchservice"), 0);
  // 0 is also the error result, so a port of 0 cannot be told from a failed lookup.
  EXPECT_EQ(find_port("0"), 0);
  EXPECT_EQ(find_port("65536"), 0);      // no TCP port, not a silently wrapped one
  // Too big for 32 bits as well; keeping just the low 16 bits would give 59391, which looks like a
  // usable port.
  EXPECT_EQ(find_port("99999999999"), 0);
}

TEST(FindPort, AnUnusablePortIsLogged) {
  // mkdtemp writes the final name over the X's, so this must be a writable array; rmdir later uses
  // the same buffer.
  char tmpl[] = "/tmp/kestd-iptools-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  std::string log = std::string(tmpl) + "/log";
  settings_reset();
  // Set after the reset, so that the reset cannot undo it before find_port logs.
  strcpy(logpath, log.c_str());
  find_port("nosuchservice");
  settings_reset();
  FILE* f = fopen(log.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[256] = "";
  std::string text;
  while (fgets(buf, sizeof buf, f)) text += buf;
  fclose(f);
  // The log has to go first, because rmdir removes only empty directories.
  unlink(log.c_str());
  rmdir(tmpl);
  EXPECT_NE(text.find("? "), std::string::npos); // level 1 mark
  EXPECT_NE(text.find("nosuchservice: incorrect port"), std::string::npos);
}

TEST(GetHostname, DottedOrResolved) {
  settings_reset();
  // at(0) throws on an empty result, so a failed lookup fails the test instead of reading past the
  // end.
  net_address sa = resolve_host("127.0.0.1", 0).at(0);
  char buf[PEER_HOST_SIZE];
  EXPECT_STREQ(get_hostname(&sa, buf, sizeof buf), "127.0.0.1");
  backresolv = 1;
  // the hosts file names the loopback address
  EXPECT_STRNE(get_hostname(&sa, buf, sizeof buf), "");
  // Some character other than a digit or dot must be present, which shows that buf holds a name
  // and not the address.
  EXPECT_NE(std::string(buf).find_first_not_of("0123456789."), std::string::npos);
  // The flag is global, and the truncation check below needs the numeric text again.
  backresolv = 0;
  char small[5];
  EXPECT_STREQ(get_hostname(&sa, small, sizeof small), "127.");
}

TEST(GetHostname, IPv6AndMappedPeers) {
  settings_reset();
  char buf[PEER_HOST_SIZE];
  net_address v6 = resolve_host("::1", 0).at(0);
  EXPECT_STREQ(get_hostname(&v6, buf, sizeof buf), "::1");
  // an IPv4 peer on a socket of both families is named as IPv4
  sockaddr_in6 mapped{};
  // Filled in by hand because resolve_host already turns a mapped address into AF_INET, as the
  // table in the next test shows; this way from() itself is given the IPv6 form.
  mapped.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::ffff:192.0.2.7", &mapped.sin6_addr);
  net_address m;
  ASSERT_TRUE(m.from(reinterpret_cast<sockaddr*>(&mapped), sizeof mapped));
  EXPECT_STREQ(get_hostname(&m, buf, sizeof buf), "192.0.2.7");
  backresolv = 1; // no reverse record for the documentation range: the address stays
  EXPECT_STREQ(get_hostname(&m, buf, sizeof buf), "192.0.2.7");
  backresolv = 0;
}

TEST(NetAddress, NumericHostsTextsAndComparison) {
  struct Case {
    const char* host;
    int family;
    const char* text;
    const char* shown;
  } cases[] = {
      {"127.0.0.1", AF_INET, "127.0.0.1", "127.0.0.1"},
      {"127.1", AF_INET, "127.0.0.1", "127.0.0.1"},
      {"::1", AF_INET6, "::1", "[::1]"},
      {"2001:DB8:0::5", AF_INET6, "2001:db8::5", "[2001:db8::5]"},
      {"::ffff:127.0.0.2", AF_INET, "127.0.0.2", "127.0.0.2"},
  };
  for (const auto& c : cases) {
    std::vector<net_address> got = resolve_host(c.host, 24555);
    // Must stop the test on failure, since the checks below index got[0].
    ASSERT_EQ(got.size(), 1u) << c.host;
    EXPECT_EQ(got[0].family(), c.family) << c.host;
    EXPECT_EQ(got[0].port(), 24555) << c.host;
    EXPECT_EQ(addr_text(got[0]), c.text) << c.host;
    EXPECT_EQ(addr_shown(got[0]), c.shown) << c.host;
    EXPECT_EQ(numeric_host(c.host), std::optional<std::string>(c.text)) << c.host;
  }
  EXPECT_EQ(numeric_host("h.example"), std::nullopt);
  // The whole string has to be an address; one at the start is not enough.
  EXPECT_EQ(numeric_host("127.0.0.1.example"), std::nullopt);
  net_address a = resolve_host("::ffff:127.0.0.1", 1).at(0);
  // The ports differ, 1 against 2, and one side was written as a mapped address: neither matters
  // to same_host.
  EXPECT_TRUE(a.same_host(resolve_host("127.0.0.1", 2).at(0)));
  EXPECT_FALSE(a.same_host(resolve_host("::1", 1).at(0)));
  EXPECT_FALSE(resolve_host("::2", 1).at(0).same_host(resolve_host("::1", 1).at(0)));
  // The .invalid domain is reserved and never resolves; failure shows as an empty vector.
  EXPECT_TRUE(resolve_host("no-such-host.invalid", 1).empty());
  EXPECT_TRUE(resolve_host("", 1).empty());
  // The brackets keep the colons of the address apart from the one before the port.
  EXPECT_EQ(hostport_text("::1", 24554), "[::1]:24554");
  EXPECT_EQ(hostport_text("h.example", 1), "h.example:1");
}

TEST(SplitHostPort, PlainAndBracketedHosts) {
  struct Case {
    const char* word;
    bool ok;
    const char* host;
    const char* port; // nullptr: none given
  } cases[] = {
      {"h.example", true, "h.example", nullptr},
      {"h.example:24555", true, "h.example", "24555"},
      {"127.0.0.1:", true, "127.0.0.1", ""},
      {"[::1]", true, "::1", nullptr},
      {"[::1]:24556", true, "::1", "24556"},
      {"[2001:db8::5]:ftp", true, "2001:db8::5", "ftp"},
      {"[::1", false, "", nullptr},
      {"[::1]24556", false, "", nullptr},
  };
  for (const auto& c : cases) {
    std::string host;
    std::optional<std::string> port;
    ASSERT_EQ(split_host_port(c.word, &host, &port), c.ok) << c.word;
    // On failure only the return value is checked; the empty host in those rows is a filler.
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host) << c.word;
    EXPECT_EQ(port.has_value(), c.port != nullptr) << c.word;
    if (c.port) {
      EXPECT_EQ(*port, c.port) << c.word;
    }
  }
}

TEST(Setsockopts, MakesTheSocketNonBlocking) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // Checks that the flag starts off, so that finding it set below is due to setsockopts.
  EXPECT_EQ(fcntl(sv[0], F_GETFL) & O_NONBLOCK, 0);
  setsockopts(sv[0]);
  EXPECT_NE(fcntl(sv[0], F_GETFL) & O_NONBLOCK, 0);
  char c;
  // The other end is open and has sent nothing, so a blocking socket would hang here; had sv[1]
  // been closed, recv would return 0 instead.
  EXPECT_EQ(recv(sv[0], &c, 1, 0), -1);
  EXPECT_EQ(errno, EAGAIN);
  close(sv[0]);
  close(sv[1]);
  setsockopts(-1); // logged, not fatal
}

// random_name - eight lower-case hexadecimal digits and the extension.
bool random_name(const std::string& name, const std::string& ext) {
  // The size check comes first because substr throws when its start lies past the end of the
  // string.
  if (name.size() != 8 + ext.size() || name.substr(8) != ext) return false;
  // With an extension, the first character that is not a hexadecimal digit is its dot at index 8;
  // with none, the search gives npos, which also passes.
  return name.find_first_not_of("0123456789abcdef") >= 8;
}

TEST(Netname, WireNames) {
  char buf[NETNAME_SIZE];
  EXPECT_TRUE(random_name(netname(buf, "/out/139c0064.cut", 'm'), ".pkt")) << buf;
  EXPECT_TRUE(random_name(netname(buf, "/out/139c0064.req", 'r'), ".req")) << buf;
  // In the rows with '#', the digit before it selects a two-letter day, 0 for "su", 3 for "we", 6
  // for "sa", and the one character after it is kept: ".3#1" becomes ".we1". With 7, or with no or
  // two characters after the '#', the name stays as it is. Blanks, control characters and 0x7f are
  // escaped as \x and two digits, while UTF-8 bytes pass unchanged.
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"/files/My File.zip", "My\\x20File.zip"},
      {"c:\\bundles\\0000ffff.0#a", "0000ffff.sua"},
      {"/out/0000ffff.3#1", "0000ffff.we1"},
      {"/out/0000ffff.6#9", "0000ffff.sa9"},
      {"/out/0000ffff.7#1", "0000ffff.7#1"},
      {"/out/0000ffff.1#", "0000ffff.1#"},
      {"/out/0000ffff.1#12", "0000ffff.1#12"},
      {"d:file.txt", "file.txt"},
      {"d:/dir/file.txt", "file.txt"},
      {"/dir/a:b", "b"}, // a colon after the last slash separates too
      {"plain", "plain"},
      {"/x/tab\there", "tab\\x09here"},
      {"/x/back\\slash", "slash"},
      {"/x/\x7f" "del", "\\x7fdel"},
      {"/x/\xc3\xa4.txt", "\xc3\xa4.txt"},
  };
  for (const auto& c : cases) EXPECT_STREQ(netname(buf, c.path, 0), c.name) << c.path;
  // 's' and other kinds are named by their path
  EXPECT_STREQ(netname(buf, "/x/file.bin", 's'), "file.bin");
}

TEST(Netname, LongNamesAreCutWithoutHalfEscapes) {
  char buf[NETNAME_SIZE];
  std::string name(300, 'n');
  // At most 254 characters of a name are kept.
  EXPECT_EQ(std::string(netname(buf, ("/d/" + name).c_str(), 0)), name.substr(0, 254));
  // 252 characters and then blanks: the cut would leave "\x2" at the end
  std::string spaced = std::string(252, 'a') + "  tail";
  std::string got = netname(buf, ("/d/" + spaced).c_str(), 0);
  // An escape takes four characters, and 252 + 4 is over the limit of 254, so the first blank is
  // dropped whole. The name ends there: "tail" is not moved up into the space left.
  EXPECT_EQ(got, std::string(252, 'a'));
}

} // namespace
