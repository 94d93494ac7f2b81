// readcfg_test.cpp - the configuration reader: keyword table, handlers, includes, the
// passwords file, long lines, final checks, every fatal message, the dump, host lists.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "config/ftndom.hpp"
#include "config/ftnnode.hpp"
#include "config/readcfg.hpp"
#include "config/settings.hpp"
#include "net/iptools.hpp"

namespace {

// Six lines every complete configuration below starts with.
const char* const BASE =
    "sysname \"Test System\"\n"
    "sysop Tester\n"
    "location Here\n"
    "nodeinfo TCP,IBN\n"
    "domain fidonet @D/outbound 2\n"
    "address 2:5020/1\n";
constexpr int BASE_LINES = 6;

// Each search resumes behind the text just inserted, so a replacement that itself contains the
// searched text is not expanded again. The searched text must not be empty: find would match at
// every position and the loop would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
  return s;
}

// regex_quote - the message as a literal extended regular expression.
std::string regex_quote(const std::string& s) {
  // Needed because the messages hold paths and user words: unquoted, the dot of "kestd.conf" would
  // match any character, and the "[" in "[::1: incorrect listen address" would open a bracket
  // expression.
  std::string out;
  for (char c : s) {
    if (strchr(".[]{}()*+?^$|\\", c)) out += '\\';
    out += c;
  }
  return out;
}

// The reader and its settings live in globals shared by the whole process, so the fixture resets
// both sides before and after each test. Every test also gets a fresh directory, and refers to it
// as @D in the texts it writes.
class Readcfg : public ::testing::Test {
protected:
  // Absolute path without a trailing slash, filled in by SetUp; expected values are built by
  // appending "/name" to it.
  std::string dir;

  void SetUp() override {
    settings_reset();
    readcfg_reset();
    char tmpl[] = "/tmp/kestd-readcfg-XXXXXX";
    // A fatal failure here ends SetUp, and gtest then skips the test body, so no test runs without
    // its directory.
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
    // These must exist before a configuration is read: keywords such as inbound and filebox refuse
    // a path that is not a directory, which FatalMessages checks with @D/nosuchdir.
    mkdir((dir + "/outbound").c_str(), 0755);
    mkdir((dir + "/in").c_str(), 0755);
    mkdir((dir + "/unsec").c_str(), 0755);
  }
  void TearDown() override {
    // Reset here as well as in SetUp, so that no list or setting of this test, with paths into the
    // removed directory, is left for whatever runs next in the process.
    readcfg_reset();
    settings_reset();
    std::string cmd = "rm -rf '" + dir + "'";
    // ADD_FAILURE records the problem without stopping, so a directory that could not be removed
    // shows up as a failed test.
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  }

  // write - a file in the test directory; @D in the text stands for the directory.
  std::string write(const std::string& name, const std::string& text) {
    std::string p = dir + "/" + name;
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before readcfg opens the file. An existing file of the same name is truncated, which lets a
    // test rewrite an include.
    std::ofstream(p) << replace_all(text, "@D", dir);
    return p;
  }
  std::string config(const std::string& extra) { return write("kestd.conf", std::string(BASE) + extra); }
};

// Pins the table itself: names, spelling in lower case, and order. A keyword added to the reader
// has to be added here at the same position.
TEST_F(Readcfg, KeywordTableRowsInOrder) {
  const char* names[] = {
      "passwords", "include", "log", "loglevel", "conlog", "binlog", "fdinhist", "fdouthist",
      "tzoff", "domain", "address", "sysname", "sysop", "location", "nodeinfo", "iport", "oport",
      "rescan-delay", "call-delay", "timeout", "oblksize", "maxservers", "maxclients", "inbound",
      "inbound-nonsecure", "temp-inbound", "node", "defnode", "kill-dup-partial-files",
      "kill-old-partial-files", "kill-old-bsy", "percents", "minfree", "minfree-nonsecure",
      "flag", "exec", "debugcfg", "printq", "try", "hold", "hold-skipped", "backresolv",
      "pid-file", "proxy", "socks", "syslog", "ftrans", "send-if-pwd", "root-domain", "prescan",
      "connect-timeout", "filebox", "brakebox", "deletebox", "skipmask", "listen",
      "socks-remote-names", "login-timeout", "maxlogins-per-ip", "nodelist", "tls-port",
      "tls-cert", "tls-key", "tls-ciphers", "tls-verify", "tls-known-nodes", "bad-login-limit",
      "present-akas", "check-pkt-origin", "skip", "rate-limit", "watch-outbound",
      "compress-level"};
  // The table has no stored length; an entry with a null name ends it, and the loop counts up to
  // that.
  size_t n = 0;
  while (keywords[n].name) ++n;
  // Fatal on purpose: with a longer table the loop below would index past the end of names.
  ASSERT_EQ(n, std::size(names));
  for (size_t i = 0; i < n; ++i) EXPECT_STREQ(keywords[i].name, names[i]) << i;
}

// Reads one configuration that sets many values at once, then compares each global. A few keywords
// are in mixed case (LOG, ConLog) to show that case does not matter.
TEST_F(Readcfg, EverySettingKeyword) {
  // Several values sit on the edge of their range: oblksize 128 and try 65535 are accepted here,
  // while FatalMessages expects 127 and 65536 to be refused. The directories end in one or two
  // separators, which must be gone from the stored value.
  std::string path = config(
      "LOG @D/kestd.log\n"
      "loglevel 7\n"
      "ConLog 3\n"
      "binlog @D/bin.log\n"
      "fdinhist @D/in.hist\n"
      "fdouthist @D/out.hist\n"
      "tzoff -3600\n"
      "iport 2000\n"
      "oport 2001\n"
      "rescan-delay 5\n"
      "call-delay 6\n"
      "timeout 7\n"
      "oblksize 128\n"
      "maxservers 0\n"
      "maxclients 3\n"
      "inbound @D/in//\n"
      "inbound-nonsecure @D/unsec\n"
      "temp-inbound @D/outbound/\n"
      "kill-dup-partial-files\n"
      "kill-old-partial-files 86400\n"
      "kill-old-bsy 3600\n"
      "percents\n"
      "minfree 100\n"
      "minfree-nonsecure 0\n"
      "debugcfg\n"
      "printq\n"
      "try 65535\n"
      "hold 600\n"
      "hold-skipped 0\n"
      "backresolv\n"
      "pid-file @D/kestd.pid\n"
      "proxy 127.0.0.1:3128/user/pass\n"
      "socks 127.0.0.1:1080\n"
      "syslog local3\n"
      "send-if-pwd\n"
      "root-domain kestp.example\n"
      "prescan\n"
      "connect-timeout 30\n"
      "filebox @D/outbound\n"
      "brakebox @D/in\\\\\n"
      "deletebox\n"
      "socks-remote-names\n"
      "listen 127.0.0.1 [::1]:2002\n"
      "listen host.example:2003\n"
      "tls-port 24553\n"
      "tls-cert @D/cert.pem\n"
      "tls-key @D/key.pem\n"
      "tls-ciphers TLS_AES_128_GCM_SHA256:ECDHE-RSA-AES128-GCM-SHA256\n"
      "tls-verify\n");
  testing::internal::CaptureStdout(); // debugcfg prints the dump
  readcfg(path.c_str());
  // Ends the capture before the first check, so that the output of failed expectations is shown
  // normally.
  std::string dump = testing::internal::GetCapturedStdout();
  // Only the TLS line is looked for here; DumpListsAddressesDomainsAndNodesWithoutPasswords
  // compares a complete dump.
  EXPECT_NE(dump.find("tls-port 24553, tls-cert " + dir + "/cert.pem, tls-key " + dir +
                      "/key.pem, tls-ciphers TLS_AES_128_GCM_SHA256:ECDHE-RSA-AES128-GCM-SHA256,"
                      " tls-verify on\n"),
            std::string::npos)
      << dump;
  EXPECT_EQ(tls_port, 24553);
  EXPECT_STREQ(logpath, (dir + "/kestd.log").c_str());
  EXPECT_EQ(loglevel, 7);
  EXPECT_EQ(conlog, 3);
  EXPECT_STREQ(binlogpath, (dir + "/bin.log").c_str());
  EXPECT_STREQ(fdinhist, (dir + "/in.hist").c_str());
  EXPECT_STREQ(fdouthist, (dir + "/out.hist").c_str());
  EXPECT_EQ(tzoff, -3600);
  EXPECT_STREQ(sysname, "Test System");
  EXPECT_STREQ(sysop, "Tester");
  EXPECT_STREQ(location, "Here");
  EXPECT_STREQ(nodeinfo, "TCP,IBN");
  // The port is kept twice, as the text that was configured and as the number found for it.
  EXPECT_STREQ(siport, "2000");
  EXPECT_EQ(iport, 2000);
  EXPECT_EQ(oport, 2001);
  EXPECT_EQ(rescan_delay, 5);
  EXPECT_EQ(call_delay, 6);
  EXPECT_EQ(nettimeout, 7);
  EXPECT_EQ(oblksize, 128);
  EXPECT_EQ(max_servers, 0);
  EXPECT_EQ(max_clients, 3);
  // "@D/in//" was configured: all trailing separators go, not just one.
  EXPECT_STREQ(inbound, (dir + "/in").c_str());
  EXPECT_STREQ(inbound_nonsecure, (dir + "/unsec").c_str());
  EXPECT_STREQ(temp_inbound, (dir + "/outbound").c_str());
  EXPECT_EQ(kill_dup_partial_files, 1);
  EXPECT_EQ(kill_old_partial_files, 86400);
  EXPECT_EQ(kill_old_bsy, 3600);
  EXPECT_EQ(percents, 1);
  EXPECT_EQ(minfree, 100);
  EXPECT_EQ(minfree_nonsecure, 0);
  EXPECT_EQ(debugcfg, 1);
  EXPECT_EQ(printq, 1);
  EXPECT_EQ(tries, 65535);
  EXPECT_EQ(hold, 600);
  EXPECT_EQ(hold_skipped, 0);
  EXPECT_EQ(backresolv, 1);
  EXPECT_STREQ(pid_file, (dir + "/kestd.pid").c_str());
  EXPECT_STREQ(proxy, "127.0.0.1:3128/user/pass");
  EXPECT_STREQ(socks, "127.0.0.1:1080");
  EXPECT_EQ(syslog_facility, LOG_LOCAL3);
  EXPECT_EQ(send_if_pwd, 1);
  EXPECT_STREQ(root_domain, "kestp.example");
  EXPECT_EQ(prescan, 1);
  EXPECT_EQ(connect_timeout, 30);
  EXPECT_STREQ(tfilebox, (dir + "/outbound").c_str());
  // The file holds two backslashes behind "in". Read as an escape they make one backslash, which
  // is then removed as a trailing separator.
  EXPECT_STREQ(bfilebox, (dir + "/in").c_str());
  EXPECT_EQ(deleteablebox, 1);
  EXPECT_EQ(socks_remote_names, 1);
  // Copied into pairs so the whole list is compared in one step, order included. Two entries come
  // from the first listen line and one from the second; an entry without a port keeps 0, and
  // "[::1]:2002" loses its brackets.
  std::vector<std::pair<std::string, int>> listens;
  for (const listen_entry& e : listen_list) listens.emplace_back(e.host, e.port);
  EXPECT_EQ(listens, (std::vector<std::pair<std::string, int>>{
                         {"127.0.0.1", 0}, {"::1", 2002}, {"host.example", 2003}}));
}

// Checks what the settings are when only BASE is given, and which of them take their value from
// another setting.
TEST_F(Readcfg, DefaultsAndDerivedValues) {
  readcfg(config("").c_str());
  EXPECT_STREQ(inbound, ".");
  EXPECT_STREQ(inbound_nonsecure, ".");
  EXPECT_EQ(oblksize, 4096);
  EXPECT_EQ(hold_skipped, 3600);
  EXPECT_EQ(minfree, -1);
  EXPECT_EQ(syslog_facility, -1);
  EXPECT_STREQ(root_domain, DEFAULT_ROOT_DOMAIN);
  // no kestp service here, or the system's port for it
  EXPECT_EQ(iport, find_port(""));
  // With neither port configured, the outgoing port follows the incoming one.
  EXPECT_EQ(oport, iport);

  // Both resets are needed before the second read, or the values of the first one could be
  // mistaken for derived ones.
  readcfg_reset();
  settings_reset();
  readcfg(config("inbound @D/in/\n").c_str());
  // Only inbound was given, so the non-secure inbound takes the same directory, already without
  // its trailing slash.
  EXPECT_STREQ(inbound_nonsecure, (dir + "/in").c_str());
}

// Covers how a line is split into words: quotes, backslash escapes, comments and %NAME% variables.
// The configuration is written without BASE because the identity lines themselves carry the
// special characters.
TEST_F(Readcfg, WordsQuotesCommentsAndVariables) {
  // Set in upper case but used as %kestd_t_in% below, so the lookup has to find it whatever the
  // case in the file.
  setenv("KESTD_T_IN", (dir + "/in").c_str(), 1);
  readcfg(write("k.conf",
                "SYSNAME \"My  Big # System\"   # a comment\n"
                "sysop Joe\\ Sysop\n"
                "location \"100%% \\\"here\\\"\"\n"
                "nodeinfo TCP#IBN\n"
                "  # an indented comment\n"
                "\n"
                "domain fidonet @D/outbound 2\n"
                "address 2:5020/1\n"
                "inbound %kestd_t_in%\n"
                "proxy pre%KESTD_T_UNSET_VARIABLE%post\n")
              .c_str());
  // Inside quotes the double space and the # are kept; the # after the closing quote starts a
  // comment.
  EXPECT_STREQ(sysname, "My  Big # System");
  // The escaped space joins both parts into one word. Unescaped, sysop would have two arguments,
  // which is fatal.
  EXPECT_STREQ(sysop, "Joe Sysop");
  // A doubled percent sign gives a single one instead of starting a variable, and \" is a quote
  // that does not end the word.
  EXPECT_STREQ(location, "100% \"here\"");
  // A # starts a comment even in the middle of an unquoted word, so "#IBN" is dropped.
  EXPECT_STREQ(nodeinfo, "TCP");
  EXPECT_STREQ(inbound, (dir + "/in").c_str());
  // A variable that is not set expands to nothing, and the text on both sides is joined.
  EXPECT_STREQ(proxy, "prepost");
}

// An overlong text is shortened silently and is not an error. The limits differ: of 200
// characters, sysname keeps 119 and root-domain 63.
TEST_F(Readcfg, TextValuesAreCutToTheirBuffers) {
  std::string longtext(200, 's');
  readcfg(config("sysname " + longtext + "\nroot-domain " + longtext + "\n").c_str());
  EXPECT_EQ(std::string(sysname), longtext.substr(0, 119));
  EXPECT_EQ(std::string(root_domain), longtext.substr(0, 63));
}

// A line is read in pieces of at most 1024 characters, and each piece is handled as a complete
// line. Both halves of the test pad the first piece to exactly that length so the second starts at
// a known word.
TEST_F(Readcfg, LongLinesAreReadInPieces) {
  std::string first = "location X";
  // "location X" has 10 characters, so 1014 spaces are added and "sysop Piece" begins exactly at
  // the start of the second piece.
  first += std::string(1024 - first.size(), ' ');
  readcfg(config(first + "sysop Piece\n").c_str());
  EXPECT_STREQ(location, "X");
  EXPECT_STREQ(sysop, "Piece");

  // the second piece is a line of its own, with its own number
  readcfg_reset();
  // Again 10 + 1014 = 1024 characters, which puts "nosuch" first in the second piece.
  std::string bad = "location Y" + std::string(1014, ' ') + "nosuch word\n";
  std::string path = config(bad);
  EXPECT_EXIT(readcfg(path.c_str()), ::testing::ExitedWithCode(1),
              regex_quote(path + ": " + std::to_string(BASE_LINES + 2) + ": nosuch: unknown keyword"));
}

// The main file may be followed by eight levels of includes. The test walks a chain of that
// length, then makes it one longer.
TEST_F(Readcfg, IncludesNestEightDeep) {
  // kestd.conf includes inc1, inc1 includes inc2, ... inc8 sets sysop
  for (int i = 1; i <= 8; ++i) {
    // The words behind the file name must be ignored, unlike the extra arguments of sysop or
    // oblksize, which are fatal.
    std::string body = i < 8 ? "include @D/inc" + std::to_string(i + 1) + " ignored words\n" : "sysop Deep\n";
    write("inc" + std::to_string(i), "# level " + std::to_string(i) + "\n" + body);
  }
  // Has to be set before the read: without it the reader keeps no list of the files it opened, and
  // the checks on config_list below would have nothing to see.
  checkcfg_flag = 1;
  // The location line behind the include shows that reading goes on in the outer file once the
  // whole chain is done: "After" replaces the "Here" of BASE.
  readcfg(config("include @D/inc1\nlocation After\n").c_str());
  EXPECT_STREQ(sysop, "Deep");
  EXPECT_STREQ(location, "After");
  std::vector<std::string> seen;
  for (config_entry* e = config_list; e; e = e->next) {
    seen.push_back(e->path);
    // The reader only records the path; right after a read the time is still 0.
    EXPECT_EQ(e->mtime, 0);
  }
  // The main file and eight includes make nine entries. The check is fatal because the lines below
  // index the vector.
  ASSERT_EQ(seen.size(), 9u);
  EXPECT_EQ(seen[0], dir + "/kestd.conf");
  // The list is in the order in which the files were opened, outermost first.
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(seen[i], dir + "/inc" + std::to_string(i));

  // a ninth level is fatal, named at the include line of the eighth file
  readcfg_reset();
  write("inc8", "include @D/inc9\n");
  // The ninth file exists, so the failure can only come from the depth and not from a missing
  // file.
  write("inc9", "sysop TooDeep\n");
  std::string path = config("include @D/inc1\n");
  EXPECT_EXIT(readcfg(path.c_str()), ::testing::ExitedWithCode(1),
              regex_quote(dir + "/inc8: 1: too many nested include commands"));
}

// Reads the same configuration with the flag off and on: no list in the first case, and in the
// second a list with the main file alone.
TEST_F(Readcfg, ConfigListOnlyWithTheChangeCheck) {
  write("pw", "2:5020/9 secret\n");
  readcfg(config("passwords @D/pw\n").c_str());
  EXPECT_EQ(config_list, nullptr);
  readcfg_reset();
  checkcfg_flag = 1;
  readcfg(config("passwords @D/pw\n").c_str());
  // Fatal, since the next lines dereference the list head.
  ASSERT_NE(config_list, nullptr);
  EXPECT_EQ(config_list->path, dir + "/kestd.conf");
  EXPECT_EQ(config_list->next, nullptr); // the passwords file is not watched
}

TEST_F(Readcfg, MessagesAfterAnIncludeNameTheRightFileAndLine) {
  write("inc", "sysop A\n\nsysop B\n");
  std::string path = config("include @D/inc\nbadword\n");
  EXPECT_EXIT(readcfg(path.c_str()), ::testing::ExitedWithCode(1),
              regex_quote(path + ": " + std::to_string(BASE_LINES + 2) + ": badword: unknown keyword"));
}

// Checks the lists built by flag, exec, ftrans and skipmask: one entry per pattern, in the order
// of the configuration.
TEST_F(Readcfg, FlagExecFtransSkipmaskLists) {
  // The leading "!" of the first flag marks its entries as immediate and is not part of the path.
  // The first exec has no pattern and therefore leaves no entry.
  readcfg(config("flag !@D/toss.flg *.PKT *.Tic\n"
                 "exec /usr/bin/true\n"
                 "exec \"/bin/sh -c 'x *S'\" *.REQ\n"
                 "flag @D/late.flg *.zip\n"
                 "ftrans /dos/path /unix/path\n"
                 "ftrans C:\\\\ /mnt/c/\n"
                 "skipmask *.exe *.COM\n"
                 "skipmask core\n")
             .c_str());
  std::vector<const evt_entry*> e;
  for (const evt_entry* p = evt_flags; p; p = p->next) e.push_back(p);
  // Two entries for the first flag, none for the exec without a pattern, one for the second exec
  // and one for the last flag.
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(*e[0]->flag_path, dir + "/toss.flg");
  // Event patterns are stored in lower case: "*.PKT" becomes "*.pkt".
  EXPECT_EQ(e[0]->pattern, "*.pkt");
  EXPECT_EQ(e[1]->pattern, "*.tic");
  EXPECT_EQ(e[0]->immediate, 1);
  EXPECT_EQ(e[1]->immediate, 1);
  EXPECT_EQ(e[0]->flag_path.get(), e[1]->flag_path.get()); // one shared copy
  // An entry carries either a flag path or a command; the other pointer stays empty.
  EXPECT_FALSE(e[0]->command);
  // The quoted command is one word, so its "*S" is neither taken for a pattern nor changed to
  // lower case.
  EXPECT_EQ(*e[2]->command, "/bin/sh -c 'x *S'");
  EXPECT_FALSE(e[2]->flag_path);
  EXPECT_EQ(e[2]->pattern, "*.req");
  EXPECT_EQ(e[2]->immediate, 0);
  EXPECT_EQ(*e[3]->flag_path, dir + "/late.flg");
  EXPECT_EQ(e[3]->immediate, 0);
  for (auto* p : e) EXPECT_EQ(p->count, 0);

  ASSERT_NE(rf_rules, nullptr);
  EXPECT_EQ(rf_rules->from, "/dos/path");
  EXPECT_EQ(rf_rules->to, "/unix/path");
  ASSERT_NE(rf_rules->next, nullptr);
  // The file holds "C:" and two backslashes; the escape leaves one. The trailing backslash is
  // kept, as these are prefixes to compare and not directories to open.
  EXPECT_EQ(rf_rules->next->from, "C:\\");
  EXPECT_EQ(rf_rules->next->next, nullptr);

  std::vector<std::string> masks;
  for (skipmask_entry* s = skipmask; s; s = s->next) masks.push_back(s->pattern);
  // Skip masks keep their case ("*.COM"), unlike the event patterns above, and the masks of the
  // second line follow those of the first.
  EXPECT_EQ(masks, (std::vector<std::string>{"*.exe", "*.COM", "core"}));

  // a rule added later goes after the configured ones
  rf_rule* r = rf_rule_add("a", "b");
  // Two rules were configured, so the added one must be the third, and the returned pointer is the
  // list element itself.
  EXPECT_EQ(rf_rules->next->next, r);
}

// Facility names are matched exactly, in lower case (FatalMessages refuses LOCAL0). "security" is
// a second name for the code of "auth".
TEST_F(Readcfg, SyslogFacilityNames) {
  struct Case {
    const char* name;
    int code;
  } cases[] = {{"auth", LOG_AUTH},     {"authpriv", LOG_AUTHPRIV}, {"daemon", LOG_DAEMON},
               {"mail", LOG_MAIL},     {"security", LOG_AUTH},     {"user", LOG_USER},
               {"local0", LOG_LOCAL0}, {"local7", LOG_LOCAL7},     {"uucp", LOG_UUCP}};
  for (const auto& c : cases) {
    // Each case starts from cleared state, where the facility is -1, so a syslog line that had no
    // effect cannot pass on the value of the case before.
    readcfg_reset();
    settings_reset();
    readcfg(config(std::string("syslog ") + c.name + "\n").c_str());
    EXPECT_EQ(syslog_facility, c.code) << c.name;
  }
}

// The outermost values that must still be accepted, as the counterpart of the refused ones in
// FatalMessages. A leading plus sign is allowed too.
TEST_F(Readcfg, IntegerBoundsAccepted) {
  readcfg(config("oblksize 32767\ntzoff -2147483648\nmaxservers 2147483647\nhold +12\n").c_str());
  EXPECT_EQ(oblksize, 32767);
  // Written as a difference because 2147483648 does not fit an int, so its negation would not be
  // an int constant.
  EXPECT_EQ(tzoff, -2147483647 - 1);
  EXPECT_EQ(max_servers, 2147483647);
  EXPECT_EQ(hold, 12);
}

// Every fatal message of the reader, the domain, address and node keywords, and the
// final checks. @F is the configuration file, @L the first line after BASE, @D the
// test directory.
TEST_F(Readcfg, FatalMessages) {
  // One row is one broken configuration and the message it must end with. To cover a new fatal
  // message, add a row; the loop at the end does the rest.
  struct Case {
    // False where BASE would hide the error, for example a missing sysname, or a node line that
    // comes before any address.
    bool base;
    // Each row has one thing wrong. Where the fault is found only by the final checks, as with
    // tls-port without a key, the expected message names the file but no line.
    const char* text;
    // Needs to be only a part of what is written to stderr, since EXPECT_EXIT searches for the
    // expression in the output.
    const char* message;
  } cases[] = {
      {true, "nosuch 1\n", "@F: @L: nosuch: unknown keyword"},
      {true, "sysop\n", "@F: @L: missing an argument for `sysop'"},
      {true, "loglevel\n", "@F: @L: missing an argument for `loglevel'"},
      {true, "sysop Two Words\n", "@F: @L: extra arguments for `sysop'"},
      {true, "oblksize 1024 2048\n", "@F: @L: extra arguments for `oblksize'"},
      {true, "log @D/logs/\n", "@F: @L: unexpected `/' at the end of filename"},
      {true, "pid-file @D\\\\\n", "@F: @L: unexpected `\\' at the end of filename"},
      {true, "inbound @D/nosuchdir//\n", "@F: @L: @D/nosuchdir: incorrect directory"},
      {true, "filebox @D/kestd.conf\n", "@F: @L: @D/kestd.conf: incorrect directory"},
      {true, "oblksize 127\n", "@F: @L: 127: incorrect value"},
      {true, "oblksize 32768\n", "@F: @L: 32768: incorrect value"},
      {true, "try 65536\n", "@F: @L: 65536: incorrect value"},
      {true, "rescan-delay 0\n", "@F: @L: 0: incorrect value"},
      {true, "loglevel -1\n", "@F: @L: -1: incorrect value"},
      {true, "kill-old-bsy abc\n", "@F: @L: abc: incorrect value"},
      {true, "maxclients abc\n", "@F: @L: abc: incorrect value"},
      {true, "timeout 5m\n", "@F: @L: 5m: incorrect value"},
      {true, "hold 12abc\n", "@F: @L: 12abc: incorrect value"},
      {true, "tzoff 99999999999\n", "@F: @L: 99999999999: incorrect value"},
      {true, "iport 99999\n", "@F: @L: 99999: incorrect port"},
      {true, "oport 0\n", "@F: @L: 0: incorrect port"},
      {true, "tls-port 2455x\n", "@F: @L: 2455x: incorrect port"},
      {true, "listen 127.0.0.1:65536\n", "@F: @L: 65536: incorrect port"},
      {true, "percents yes\n", "@F: @L: the syntax is incorrect"},
      {true, "syslog\n", "@F: @L: the syntax is incorrect"},
      {true, "syslog local0 local1\n", "@F: @L: the syntax is incorrect"},
      {true, "ftrans /a\n", "@F: @L: the syntax is incorrect"},
      {true, "ftrans /a /b /c\n", "@F: @L: the syntax is incorrect"},
      {true, "skipmask\n", "@F: @L: the syntax is incorrect"},
      {true, "skip all 100\n", "@F: @L: the syntax is incorrect"},
      {true, "skip nonsecure destructive\n", "@F: @L: the syntax is incorrect"},
      {true, "skip 1k *.zip\n",
       "@F: @L: 1k: the size of a skip rule is a number of bytes (-1: any size)"},
      {true, "skip -2 *\n", "@F: @L: -2: the size of a skip rule is a number of bytes (-1: any size)"},
      {true, "bad-login-limit 5\n", "@F: @L: the syntax is incorrect"},
      {true, "bad-login-limit 5 0\n",
       "@F: @L: bad-login-limit needs a count (0 or more) and a number of seconds (1 or more)"},
      {true, "present-akas some\n", "@F: @L: some: present-akas is `all' or `same-domain'"},
      {true, "watch-outbound maybe\n", "@F: @L: maybe: watch-outbound is `yes' or `no'"},
      {true, "compress-level 10\n", "@F: @L: 10: incorrect value"},
      {true, "node 2:5020/2 h -akas\n", "@F: @L: -akas needs a list of addresses"},
      {true, "node 2:5020/2 h -akas 2:5020/1,,\n", "@F: @L: : the address cannot be parsed"},
      {true, "node 2:5020/2 h -rate fast\n",
       "@F: @L: -rate needs a number of bytes a second (0: no limit)"},
      {true, "listen\n", "@F: @L: the syntax is incorrect"},
      {true, "listen [::1\n", "@F: @L: [::1: incorrect listen address"},
      {true, "listen :24555\n", "@F: @L: :24555: incorrect listen address"},
      {true, "listen 127.0.0.1:nosuchservice\n", "@F: @L: nosuchservice: incorrect port"},
      {true, "flag\n", "@F: @L: the syntax is incorrect"},
      {true, "exec # only a comment\n", "@F: @L: the syntax is incorrect"},
      {true, "syslog LOCAL0\n", "@F: @L: LOCAL0: incorrect facility name"},
      {true, "include\n", "@F: @L: filename expected"},
      {true, "include @D/missing.conf\n", "@D/missing.conf: No such file or directory"},
      {true, "nodelist fidonet\n", "@F: @L: the syntax is incorrect"},
      {true, "nodelist fidonet @D/a @D/b\n", "@F: @L: the syntax is incorrect"},
      {true, "nodelist nosuch @D/nodelist.*\n", "@F: @L: nosuch: undefined domain"},
      {true, "passwords\n", "@F: @L: password filename expected"},
      {true, "passwords @D/missing.pw\n", "@F: @L: unable to open password file (@D/missing.pw)"},
      {true, "iport nosuchservice\n", "@F: @L: nosuchservice: incorrect port"},
      {true, "oport 70000\n", "@F: @L: 70000: incorrect port"},
      {true, "tls-port 70000\ntls-cert @D/c\ntls-key @D/k\n", "@F: @L: 70000: incorrect port"},
      {true, "tls-port 24553\ntls-cert @D/c\n", "@F: tls-port needs tls-cert and tls-key"},
      {false, "sysop a\nlocation b\nnodeinfo c\ndomain f @D/o 2\naddress 1:2/3\n",
       "@F: sysname should be defined"},
      {false, "sysname a\nlocation b\nnodeinfo c\ndomain f @D/o 2\naddress 1:2/3\n",
       "@F: sysop should be defined"},
      {false, "sysname a\nsysop a\nnodeinfo c\ndomain f @D/o 2\naddress 1:2/3\n",
       "@F: location should be defined"},
      {false, "sysname a\nsysop a\nlocation b\ndomain f @D/o 2\naddress 1:2/3\n",
       "@F: nodeinfo should be defined"},
      {false, "sysname a\nsysop a\nlocation b\nnodeinfo c\ndomain f @D/o 2\n",
       "@F: your address should be defined"},
      {false, "sysname a\nsysop a\nlocation b\nnodeinfo c\naddress 1:2/3@f\n",
       "@F: at least one domain should be defined"},
      // domains and own addresses
      {true, "domain other @D/other\n", "@F: @L: domain: not enough args"},
      {true, "domain FidoNet @D/o2 2\n", "@F: @L: FidoNet: duplicate domain"},
      {true, "domain fido alias-for nosuch\n", "@F: @L: nosuch: undefined domain"},
      {true, "domain other @D/other 0\n", "@F: @L: invalid zone"},
      {true, "domain other @D/other x\n", "@F: @L: invalid zone"},
      {true, "domain other @D/other.d 3\n",
       "@F: @L: there should be no extension for the base outbound name"},
      {true, "address 2:5020/1.2 2:5020\n", "@F: @L: 2:5020: the address cannot be parsed"},
      {true, "address 5020/2\n", "@F: @L: 5020/2: must be at least a 4D address"},
      {false, "address 2:5020/1\n", "@F: 1: at least one domain must be defined first"},
      // nodes
      {true, "node 2:5020/2 host -fast\n", "@F: @L: -fast: unknown option for `node' keyword"},
      {true, "node 2:5020/2 h p f o i extra\n", "@F: @L: too many argumets for `node' keyword"},
      {true, "defnode h p f o i extra\n", "@F: @L: too many argumets for `node' keyword"},
      {true, "node 2:5020/2 - - - - - -\n", "@F: @L: too many argumets for `node' keyword"},
      {true, "node 2:5020\n", "@F: @L: 2:5020: the address cannot be parsed"},
      {true, "node\n", "@F: @L: : the address cannot be parsed"},
      {true, "node -nr\n", "@F: @L: : the address cannot be parsed"},
      {true, "node 2:5020/2 host \"\"\n", "@F: @L: empty password"},
      {true, "node 2:5020/2 host pw xtra\n", "@F: @L: xtra: incorrect flavour"},
      {true, "node 2:5020/2 host pw \"\"\n", "@F: @L: : incorrect flavour"},
      {true, "node 2:5020/2 host -tls-pin\n",
       "@F: @L: -tls-pin needs a SHA-256 digest (64 hex digits)"},
      {true, "node 2:5020/2 host -tls-pin abcd -tls\n",
       "@F: @L: -tls-pin needs a SHA-256 digest (64 hex digits)"},
      {false, "domain f @D/o 2\nnode 1:2/3\n", "you should define your address right after domains"},
      {false, "domain f @D/o 2\ndefnode *\n", "you should define your address right after domains"},
      {false, "domain f @D/o 2\npasswords @D/pw\n",
       "you should define your address right after domains"},
  };
  // Must exist for the row that reads passwords before any address: the read then fails on the
  // missing address and not on a missing file.
  write("pw", "1:2/3 secret\n");
  for (const auto& c : cases) {
    // The same file is rewritten for every row; write replaces @D in the text, while the message
    // gets its placeholders replaced below.
    std::string path = write("kestd.conf", (c.base ? std::string(BASE) : std::string()) + c.text);
    std::string msg = replace_all(c.message, "@F", path);
    // Always 7: in the rows that use @L, the faulty line comes directly behind BASE.
    msg = replace_all(msg, "@L", std::to_string(BASE_LINES + 1));
    msg = replace_all(msg, "@D", dir);
    // EXPECT_EXIT runs readcfg in a child process, which is the one that exits. The settings of
    // the test process stay untouched, so the loop needs no reset between rows.
    EXPECT_EXIT(readcfg(path.c_str()), ::testing::ExitedWithCode(1), regex_quote(msg)) << c.text;
  }
  // For a missing main file there is no including line to name, so the message starts with the
  // path itself.
  EXPECT_EXIT(readcfg((dir + "/none.conf").c_str()), ::testing::ExitedWithCode(1),
              regex_quote(dir + "/none.conf: No such file or directory"));
}

// Checks how an outbound path is split into parent and name, how aliases are resolved, and which
// of the given addresses are kept.
TEST_F(Readcfg, DomainsAndOwnAddresses) {
  std::string path = config("domain second /var/spool/ftn/outbound/ 3\n"
                            "domain third outb 4\n"
                            "domain fido alias-for FIDONET\n"
                            "domain fnet alias-for fido\n"
                            "domain rooted //out 5\n"
                            "address 2:5020/1.5 2:5020/2@fido 3:1/1@second\n"
                            "address 2:5020/2@fnet 2:5020/1\n");
  // The warnings appear while the file is read, so the capture has to start before readcfg.
  testing::internal::CaptureStderr();
  conlog = 1;
  readcfg(path.c_str());
  std::string warnings = testing::internal::GetCapturedStderr();
  // an address given twice (through an alias too) is a warning, kept once
  EXPECT_NE(warnings.find(path + ": 13: 2:5020/2@fnet: this address is already given"),
            std::string::npos) << warnings;
  EXPECT_NE(warnings.find(path + ": 13: 2:5020/1: this address is already given"),
            std::string::npos) << warnings;
  domain_info* def = get_def_domain();
  ASSERT_NE(def, nullptr);
  // The default is the domain of BASE, the first one defined, although the list itself starts with
  // the newest.
  EXPECT_STREQ(def->name, "fidonet");
  EXPECT_EQ(def->outbound_parent, dir);
  EXPECT_EQ(def->outbound_name, "outbound");
  // A zone list ends with 0, which is why 0 cannot be a zone and "domain other @D/other 0" is
  // refused.
  EXPECT_EQ(def->zones, (std::vector<int>{2, 0}));
  // Domain names are found whatever their case; the alias for FIDONET above relies on this too.
  domain_info* second = get_domain_info("SECOND");
  ASSERT_NE(second, nullptr);
  // The trailing slash of "/var/spool/ftn/outbound/" is dropped before the split; otherwise the
  // name would be empty.
  EXPECT_EQ(second->outbound_parent, "/var/spool/ftn");
  EXPECT_EQ(second->outbound_name, "outbound");
  EXPECT_EQ(second->zones, (std::vector<int>{3, 0}));
  domain_info* third = get_domain_info("third");
  // A path without any directory part gets the current directory as its parent.
  EXPECT_EQ(third->outbound_parent, ".");
  EXPECT_EQ(third->outbound_name, "outb");
  EXPECT_EQ(get_domain_info("fido")->alias_of, def);
  EXPECT_EQ(get_domain_info("fnet")->alias_of, def); // an alias of an alias: the final domain
  domain_info* rooted = get_domain_info("rooted");
  EXPECT_EQ(rooted->outbound_parent, "/"); // directly below the root
  EXPECT_EQ(rooted->outbound_name, "out");
  EXPECT_EQ(pDomains, rooted); // newest first
  EXPECT_EQ(get_domain_info("nosuch"), nullptr);

  ASSERT_EQ(nAddr, 4);
  char buf[FTNADDR_STR_SIZE];
  EXPECT_STREQ(ftnaddress_to_str(buf, &pAddr[0]), "2:5020/1@fidonet");
  EXPECT_STREQ(ftnaddress_to_str(buf, &pAddr[1]), "2:5020/1.5@fidonet");
  // Given as 2:5020/2@fido: the address is stored with the domain behind the alias, which is how
  // "2:5020/2@fnet" could be recognised as the same one.
  EXPECT_STREQ(ftnaddress_to_str(buf, &pAddr[2]), "2:5020/2@fidonet");
  EXPECT_STREQ(ftnaddress_to_str(buf, &pAddr[3]), "3:1/1@second");
}

// Rules of skip and skipmask go into one list in file order, so the test mixes both keywords
// before it checks the other policy settings.
TEST_F(Readcfg, PolicyKeywordsAndSkipRulesInOrder) {
  std::string path = config("skip nonsecure 1000000 *.zip *.ZIP\n"
                            "skipmask *.exe\n"
                            "skip secure destructive -1 core\n"
                            "skip 10 *\n"
                            "bad-login-limit 0 60\n"
                            "present-akas same-domain\n"
                            "check-pkt-origin\n"
                            "rate-limit 64000\n"
                            "watch-outbound no\n"
                            "compress-level 0\n"
                            "tls-known-nodes @D/known\n");
  readcfg(path.c_str());
  // A rule as it should be stored. A skip line without secure or nonsecure applies to all, and a
  // skipmask line equals a destructive rule for all with size -1, any size.
  struct Want {
    skip_kind kind;
    bool destructive;
    long long size;
    std::vector<std::string> patterns;
  } want[] = {
      {skip_kind::nonsecure, false, 1000000, {"*.zip", "*.ZIP"}},
      {skip_kind::all, true, -1, {"*.exe"}},
      {skip_kind::secure, true, -1, {"core"}},
      {skip_kind::all, false, 10, {"*"}},
  };
  ASSERT_EQ(skip_rules.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(skip_rules[i].kind, want[i].kind) << i;
    EXPECT_EQ(skip_rules[i].destructive, want[i].destructive) << i;
    EXPECT_EQ(skip_rules[i].size, want[i].size) << i;
    EXPECT_EQ(skip_rules[i].patterns, want[i].patterns) << i;
    EXPECT_NE(skip_rules[i].where.find(": " + std::to_string(i + 7)), std::string::npos)
        << skip_rules[i].where;
  }
  ASSERT_NE(skipmask, nullptr); // the old list still has its pattern
  EXPECT_EQ(skipmask->pattern, "*.exe");
  // A count of 0 is accepted, while 0 seconds is refused (see FatalMessages).
  EXPECT_EQ(bad_login_count, 0);
  EXPECT_EQ(bad_login_seconds, 60);
  EXPECT_EQ(present_akas_same_domain, 1);
  EXPECT_EQ(check_pkt_origin, 1);
  EXPECT_EQ(rate_limit, 64000);
  EXPECT_EQ(watch_outbound, 0);
  EXPECT_EQ(compress_level, 0);
  EXPECT_STREQ(tls_known_nodes, (dir + "/known").c_str());
}

// Compares the complete dump, so a change in its layout, order or defaults shows here. Passwords
// come from two places, the node line and the passwords file, and both must be masked.
TEST_F(Readcfg, DumpListsAddressesDomainsAndNodesWithoutPasswords) {
  write("pw", "2:5020/9 pwfile-secret\n");
  // Node 9 is not configured here; it enters the dump through the passwords file alone, without a
  // host.
  std::string path = config("domain fido alias-for fidonet\n"
                            "address 2:5020/1.1\n"
                            "node 2:5020/2 h1.example:100,h2.example node-secret c @D/outbound @D/in -nd\n"
                            "node 2:5020/3 * - - - - -nr\n"
                            "passwords @D/pw\n"
                            "debugcfg\n");
  testing::internal::CaptureStdout();
  readcfg(path.c_str());
  std::string out = testing::internal::GetCapturedStdout();
  // The newest domain comes first, so the alias precedes fidonet. A password is shown as ********,
  // a missing one as "-", and a flavour that was not given as "f". Node 2 was given -nd only, yet
  // prints -NR as well: the first option includes the second.
  std::string want = "addr: 2:5020/1@fidonet 2:5020/1.1@fidonet\n"
                     "`fido' alias for `fidonet'.\n"
                     "`fidonet', `" + dir + "', `outbound'.\n"
                     "\n"
                     "2:5020/2@fidonet     h1.example:100,h2.example ******** c " + dir + "/outbound " + dir + "/in -NR -ND\n"
                     "2:5020/3@fidonet     * - f - - -NR\n"
                     "2:5020/9@fidonet     - ******** f - -\n"
                     "\n"
                     "tls-known-nodes (default)\n"
                     "bad-login-limit 5 failed logins in 600 s\n"
                     "present-akas all\n"
                     "check-pkt-origin off\n"
                     "rate-limit 0\n"
                     "watch-outbound yes\n"
                     "compress-level 1\n"
                     "\n";
  EXPECT_EQ(out, want);
  // Both passwords contain this word, so one search covers the two, and a failure here says
  // plainly that one was printed.
  EXPECT_EQ(out.find("secret"), std::string::npos);
}

// get_host_and_port picks the n-th entry of a host list. The result is 1 for a usable entry, 0 for
// one that cannot be parsed, and -1 when the list has fewer than n entries.
TEST_F(Readcfg, HostListWords) {
  // These two settings fill the gaps in an entry: the port if none is given, and the end of the
  // host name that is built for "*".
  readcfg(config("oport 2001\nroot-domain example.org\n").c_str());
  ftnaddress fa;
  // Node and point are chosen so that "*" gives a name with all parts: p4.f100.n5020.z2 in front
  // of the root domain.
  ASSERT_TRUE(parse_ftnaddress("2:5020/100.4", &fa));
  struct Case {
    const char* list;
    // Counted from 1. Empty entries count as well: in "h1,,h3" the second is an empty host with
    // the default port, h3 is the third, and a fourth does not exist.
    int n;
    int rc;
    const char* host;
    unsigned short port;
  } cases[] = {
      {"h1.example", 1, 1, "h1.example", 2001},
      {"h1.example:100;h2:ftp", 1, 1, "h1.example", 100},
      {"h1.example:100,*:2000", 2, 1, "p4.f100.n5020.z2.example.org", 2000},
      {"h1,,h3", 2, 1, "", 2001},
      {"h1,,h3", 3, 1, "h3", 2001},
      {"h1,,h3", 4, -1, nullptr, 0},
      {"h1:nosuchservice,h2", 1, 0, "h1", 0},
      {"-", 1, 1, "-", 2001},
      // IPv6 literals are bracketed, with or without a port
      {"[::1]:24556,[2001:db8::5]", 1, 1, "::1", 24556},
      {"[::1]:24556,[2001:db8::5]", 2, 1, "2001:db8::5", 2001},
      {"[::1", 1, 0, "", 0},
      {"[::1]x", 1, 0, "", 0},
      {"::1", 1, 0, "", 0},
  };
  for (const auto& c : cases) {
    // Start values that no row expects, so a call that reports an entry but leaves host or port
    // unwritten is noticed.
    char host[CFG_HOSTNAME_SIZE] = "unset";
    unsigned short port = 1;
    EXPECT_EQ(get_host_and_port(c.n, host, &port, c.list, &fa), c.rc) << c.list << " " << c.n;
    // Past the end of the list only the return value is checked; such a row has no host to compare
    // with.
    if (c.rc == -1) continue;
    // Checked for result 0 too: with an unknown service the host "h1" is still delivered and the
    // port is 0, while a malformed bracket, or an IPv6 address without brackets, leaves the host
    // empty.
    EXPECT_STREQ(host, c.host) << c.list << " " << c.n;
    EXPECT_EQ(port, c.port) << c.list << " " << c.n;
  }
  // a service name as the port; a long host is cut to 63 characters
  char host[CFG_HOSTNAME_SIZE];
  unsigned short port = 0;
  std::string longhost(100, 'h');
  EXPECT_EQ(get_host_and_port(1, host, &port, (longhost + ":2002").c_str(), &fa), 1);
  EXPECT_EQ(std::string(host), longhost.substr(0, 63));
  // The port is still found behind the 100 characters: cutting the host does not disturb the
  // parsing of the rest.
  EXPECT_EQ(port, 2002);
}

TEST_F(Readcfg, CheckDirPath) {
  // Two slashes followed by two backslashes: both kinds count as separators, and the mixed run is
  // removed as a whole.
  char a[] = "/var/spool//\\\\";
  EXPECT_STREQ(check_dir_path(a), "/var/spool");
  char b[] = "/";
  // The root directory consists of a separator only, so nothing is left of it; callers must be
  // ready for an empty path.
  EXPECT_STREQ(check_dir_path(b), "");
  // The same rule for a std::string argument, here with a relative path and a single backslash.
  std::string c = "rel\\";
  EXPECT_EQ(check_dir_path(c), "rel");
}

} // namespace
