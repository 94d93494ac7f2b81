// sending_test.cpp - the sending side on a session record: flow files worked through and
// marked, actions, confirmations, resend requests, refusals, NR offers, ND link status,
// the small files of a flow file gathered into shared writes.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <string>

#include "outbound/ftnq.hpp"
#include "protocol/prothlp.hpp"
#include "protocol/transfer_help.hpp"
#include "transfer_fixture.hpp"

namespace {

constexpr time_t T = 1000000000; // mtime of the files put()

class Sending : public TransferFixture {
protected:
  std::string flo() const { return dir + "/outbound/139c0002.flo"; }
  std::string stc() const { return dir + "/outbound/139c0002.stc"; }

  q_item* entry(const std::string& path, char kind, char action, char flavour = 'f') {
    return q_add_file(st.queue, path.c_str(), &remote, flavour, action, kind);
  }
  q_item* flow(const std::string& text) {
    put("outbound/139c0002.flo", text);
    return entry(flo(), 'l', 'd');
  }
  // offered - the one M_FILE queued since the last take()
  std::string offered() {
    auto s = take();
    EXPECT_EQ(s.size(), 1u);
    if (s.size() != 1) return "";
    EXPECT_EQ(s[0].first, M_FILE);
    return s[0].second;
  }
  // rewrite_keeping_time - new contents of the same length, its old times put back: a
  // change that neither the size nor the time of the file shows
  void rewrite_keeping_time(const std::string& path, const std::string& text) {
    struct stat sb {};
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    ASSERT_EQ(static_cast<size_t>(sb.st_size), text.size());
    std::ofstream(path, std::ios::in | std::ios::out | std::ios::binary) << text;
    timespec times[2] = {sb.st_atim, sb.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  // deliver - the data went out and the remote confirmed it
  int deliver(const std::string& got) {
    current_file_was_sent(&st);
    return call(GOT, got);
  }
};

TEST_F(Sending, FlowFileIsWorkedThroughAndDeletedWhenDone) {
  std::string a = put("files/a.pkt", "AAAA");
  std::string b = put("files/b.tic", "BB");
  std::string d = put("files/d.txt", "D");
  std::string c = dir + "/files/c";
  q_item* e = flow("^" + a + "\n#" + b + "\n~" + c + "\n\n   \n" + d + "\n");

  ASSERT_EQ(start_file_transfer(&st, e), 1);
  EXPECT_EQ(offered(), "a.pkt 4 1000000000 0");
  EXPECT_EQ(deliver("a.pkt 4 1000000000"), 1);
  EXPECT_FALSE(exists(a));
  // marked in place: the length of the flow file never changes
  EXPECT_EQ(slurp(flo()), "~" + a + "\n#" + b + "\n~" + c + "\n\n   \n" + d + "\n");

  ASSERT_EQ(start_file_transfer(&st, nullptr), 1);
  EXPECT_EQ(offered(), "b.tic 2 1000000000 0");
  EXPECT_EQ(deliver("b.tic 2 1000000000"), 1);
  ASSERT_TRUE(exists(b));
  EXPECT_EQ(slurp(b), "");

  ASSERT_EQ(start_file_transfer(&st, nullptr), 1);
  EXPECT_EQ(offered(), "d.txt 1 1000000000 0");
  EXPECT_EQ(deliver("d.txt 1 1000000000"), 1);
  EXPECT_EQ(slurp(d), "D");
  EXPECT_EQ(slurp(flo()), "~" + a + "\n~" + b + "\n~" + c + "\n\n   \n~" + d.substr(1) + "\n");

  EXPECT_EQ(start_file_transfer(&st, nullptr), 0);
  EXPECT_FALSE(exists(flo()));
  EXPECT_FALSE(st.flo_file.fp);
  EXPECT_EQ(st.tx_files, 3);
  EXPECT_EQ(st.tx_bytes, 7u);
  EXPECT_TRUE(st.unacked.empty());
  EXPECT_EQ(st.poll_flavour, 'f');
}

TEST_F(Sending, FlowFileRewrittenInPlaceWhileOpenIsReadAnew) {
  // A rewrite of the same length with its old time put back shows in neither the size
  // nor the time of the open flow file: the mark still goes where the confirmed file's
  // line now is.
  std::vector<std::string> p;
  for (const char* n : {"a1", "b1", "c1", "d1"}) p.push_back(put(std::string("files/") + n, "X"));
  q_item* e = flow(p[0] + "\n" + p[1] + "\n" + p[2] + "\n" + p[3] + "\n");
  for (const char* n : {"a1", "b1", "c1"}) {
    ASSERT_EQ(start_file_transfer(&st, e), 1);
    EXPECT_EQ(offered(), std::string(n) + " 1 1000000000 0");
    current_file_was_sent(&st);
    e = nullptr;
  }
  auto got = [&](std::initializer_list<const char*> texts) {
    std::string wire;
    for (const char* t : texts)
      wire += std::string{'\x80', static_cast<char>(strlen(t) + 1), M_GOT} + t;
    ASSERT_EQ(write(fds[1], wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
  };
  got({"a1 1 1000000000", "b1 1 1000000000"});
  ASSERT_EQ(recv_block(&st), 1); // a run of confirmations: one step
  std::string done = "~" + p[0].substr(1) + "\n~" + p[1].substr(1) + "\n";
  ASSERT_EQ(slurp(flo()), done + p[2] + "\n" + p[3] + "\n");
  rewrite_keeping_time(flo(), done + p[3] + "\n" + p[2] + "\n");
  got({"c1 1 1000000000"});
  ASSERT_EQ(recv_block(&st), 1);
  EXPECT_EQ(slurp(flo()), done + p[3] + "\n~" + p[2].substr(1) + "\n");
  EXPECT_EQ(st.tx_files, 3);
}

TEST_F(Sending, ConfirmationMarksOnlyALineThatStillListsTheFile) {
  // Both files sent, the flow file read to its end and a.bin confirmed; then another
  // program rewrites it, same length, old time put back, before c.bin's M_GOT.
  struct Case {
    const char* what;
    std::string rewritten, after; // A, C, D stand for the paths
    bool c_deleted;
  } cases[] = {
      {"line moved", "^C\n~A\n", "~C\n~A\n", true},
      {"line gone", "~A\n^D\n", "~A\n^D\n", false},
      {"marked line made new", "^D\n^C\n", "^D\n~C\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string a = put("files/a.bin", "a"), cc = put("files/c.bin", "c"), d = put("files/d.bin", "d");
    auto text = [&](const std::string& t) {
      std::string out;
      for (char ch : t) out += ch == 'A' ? a : ch == 'C' ? cc : ch == 'D' ? d : std::string(1, ch);
      return out;
    };
    ASSERT_EQ(start_file_transfer(&st, flow(text("^A\n^C\n"))), 1);
    current_file_was_sent(&st);
    ASSERT_EQ(start_file_transfer(&st, nullptr), 1);
    current_file_was_sent(&st);
    EXPECT_EQ(start_file_transfer(&st, nullptr), 0);
    take();
    ASSERT_EQ(call(GOT, "a.bin 1 1000000000"), 1);
    ASSERT_EQ(slurp(flo()), text("~A\n^C\n"));

    rewrite_keeping_time(flo(), text(c.rewritten));
    EXPECT_EQ(call(GOT, "c.bin 1 1000000000"), 1);
    if (c.after.find('^') == std::string::npos) {
      EXPECT_FALSE(exists(flo()));
    } else {
      EXPECT_EQ(slurp(flo()), text(c.after));
    }
    EXPECT_EQ(exists(cc), !c.c_deleted);
    EXPECT_TRUE(exists(d));
    bool logged = log().find(flo() + " no longer lists " + cc) != std::string::npos;
    EXPECT_EQ(logged, !c.c_deleted);
    TearDown(); // a fresh session and directory for the next case
    SetUp();
  }
}

TEST_F(Sending, SameFileListedTwiceIsActedOnOnce) {
  std::string x = put("files/x.zip", "xyz");
  q_item* e = flow("^" + x + "\n" + x + "\n");
  ASSERT_EQ(start_file_transfer(&st, e), 1);
  EXPECT_EQ(offered(), "x.zip 3 1000000000 0");
  EXPECT_EQ(deliver("x.zip 3 1000000000"), 1);
  EXPECT_EQ(slurp(flo()), "~" + x + "\n~" + x.substr(1) + "\n");
  EXPECT_FALSE(exists(x));
  EXPECT_EQ(start_file_transfer(&st, nullptr), 0);
  EXPECT_TRUE(take().empty());
  EXPECT_FALSE(exists(flo()));
  EXPECT_EQ(st.tx_files, 1);
  EXPECT_EQ(log().find("error unlinking"), std::string::npos);
}

TEST_F(Sending, SameFileListedTwiceIsNotResentWhileItWaitsForGot) {
  std::string x = put("files/y.zip", "yy");
  q_item* e = flow("^" + x + "\n" + x + "\n");
  ASSERT_EQ(start_file_transfer(&st, e), 1);
  EXPECT_EQ(offered(), "y.zip 2 1000000000 0");
  current_file_was_sent(&st);
  // the second line would be a second copy with another action: passed over
  EXPECT_EQ(start_file_transfer(&st, nullptr), 0);
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(exists(flo()));
  EXPECT_EQ(call(GOT, "y.zip 2 1000000000"), 1);
  EXPECT_FALSE(exists(x));
  EXPECT_FALSE(exists(flo()));
}

TEST_F(Sending, MissingListedFileIsMarkedAndSkippedFileStays) {
  std::string gone = dir + "/files/none";
  std::string f = put("files/e.arj", "eeee");
  q_item* e = flow(gone + "\n^" + f + "\n");
  ASSERT_EQ(start_file_transfer(&st, e), 1);
  EXPECT_NE(log().find("start_file_transfer: " + gone + ": No such file or directory"),
            std::string::npos);
  EXPECT_EQ(offered(), "e.arj 4 1000000000 0");

  current_file_was_sent(&st);
  EXPECT_EQ(call(SKIP, "e.arj 4 1000000000"), 1);
  EXPECT_TRUE(st.unacked.empty());
  EXPECT_EQ(st.remote_skipped, 1);
  EXPECT_EQ(start_file_transfer(&st, nullptr), 0);
  // only the missing file's line is done; the refused one goes again next time
  EXPECT_EQ(slurp(flo()), "~" + gone.substr(1) + "\n^" + f + "\n");
  EXPECT_EQ(slurp(f), "eeee");
  EXPECT_EQ(st.tx_files, 0);
}

TEST_F(Sending, OverLongLineIsLoggedOnceAndTheFlowFileFinished) {
  std::string gone = dir + "/files/none";
  std::string too_long = "^/" + std::string(5000, 'x');
  std::string f = put("files/f.pkt", "ff");
  q_item* e = flow(gone + "\n" + too_long + "\n^" + f + "\n");
  ASSERT_EQ(start_file_transfer(&st, e), 1);
  EXPECT_EQ(offered(), "f.pkt 2 1000000000 0");
  EXPECT_EQ(deliver("f.pkt 2 1000000000"), 1);
  EXPECT_EQ(start_file_transfer(&st, nullptr), 0);
  EXPECT_FALSE(exists(flo()));
  std::string l = log();
  size_t first = l.find("flow file line too long");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(l.find("flow file line too long", first + 1), std::string::npos);
}

TEST_F(Sending, GetResendsASentFileFromItsTranslatedPath) {
  rf_rule_add("/virtual", (dir + "/files").c_str());
  std::string f = put("files/f.bin", "0123456789");
  put("files/g.bin", "gg");
  q_item* e = flow("/virtual/f.bin\n/virtual/g.bin\n");

  ASSERT_EQ(start_file_transfer(&st, e), 1);
  EXPECT_EQ(offered(), "f.bin 10 1000000000 0");
  EXPECT_NE(log().find("/virtual/f.bin mapped to " + f), std::string::npos);
  current_file_was_sent(&st);
  ASSERT_EQ(start_file_transfer(&st, nullptr), 1);
  EXPECT_EQ(offered(), "g.bin 2 1000000000 0");

  // f is reopened and resent from 4; g, being sent, is dropped for this session
  EXPECT_EQ(call(GET, "f.bin 10 1000000000 4"), 1);
  EXPECT_EQ(offered(), "f.bin 10 1000000000 4");
  ASSERT_TRUE(st.tx_file.fp);
  EXPECT_EQ(st.tx_file.netname, "f.bin");
  EXPECT_TRUE(st.unacked.empty());
  char rest[16] = {};
  EXPECT_EQ(fread(rest, 1, sizeof rest, st.tx_file.fp.get()), 6u);
  EXPECT_STREQ(rest, "456789");

  EXPECT_EQ(call(GET, "nosuch.bin 1 2 0"), 0);
  EXPECT_NE(log().find("unexpected M_GET for nosuch.bin"), std::string::npos);

  // an offset beyond the file ends the session and makes the file look new
  EXPECT_EQ(call(GET, "f.bin 10 1000000000 11"), 0);
  EXPECT_NE(log().find("GET: error seeking f.bin to 11"), std::string::npos);
  struct stat sb {};
  ASSERT_EQ(stat(f.c_str(), &sb), 0);
  EXPECT_GT(sb.st_mtime, T);
}

TEST_F(Sending, GetWithNzTurnsCompressionOffAndResends) {
  // The word after the offset: NZ turns compressed frames off for the rest of the
  // session; any other word, or none, changes nothing. The file goes again from the
  // offset asked, whether it is being sent or waits for its M_GOT.
  struct Case {
    const char* get;
    bool sent_whole;
    bool compress_after;
  } cases[] = {
      {"f.bin 10 1000000000 4 NZ", false, false},
      {"f.bin 10 1000000000 4 NZ", true, false},
      {"f.bin 10 1000000000 4\tNZ ", false, false},
      {"f.bin 10 1000000000 4", false, true},
      {"f.bin 10 1000000000 4 NZX", true, true},
  };
  constexpr int on = COMPRESS_OURS | COMPRESS_REMOTE | COMPRESS_ON;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.get);
    st.compress_bits = on;
    std::string f = put("files/f.bin", "0123456789");
    ASSERT_EQ(start_file_transfer(&st, entry(f, 0, 0)), 1);
    take();
    if (c.sent_whole) current_file_was_sent(&st);
    EXPECT_EQ(call(GET, c.get), 1);
    EXPECT_EQ(offered(), "f.bin 10 1000000000 4");
    ASSERT_TRUE(st.tx_file.fp);
    EXPECT_EQ(st.tx_file.pos, 4);
    EXPECT_EQ(st.compress_bits, c.compress_after ? on : on & ~COMPRESS_ON);
    bool logged = log().find("remote asked for no compression (NZ)") != std::string::npos;
    EXPECT_EQ(logged, !c.compress_after);
    TearDown(); // a fresh session and directory for the next case
    SetUp();
  }
}

TEST_F(Sending, GotForTheFileBeingAnnouncedIsNotCountedAsSent) {
  std::string h = put("files/h.zip", "hhh");
  ASSERT_EQ(start_file_transfer(&st, entry(h, 0, 'd')), 1);
  EXPECT_EQ(offered(), "h.zip 3 1000000000 0");
  EXPECT_EQ(call(GOT, "h.zip 3 1000000000"), 1);
  EXPECT_NE(log().find("remote already has h.zip"), std::string::npos);
  EXPECT_FALSE(exists(h));
  EXPECT_FALSE(st.tx_file.fp);
  EXPECT_EQ(st.tx_file.netname[0], 0);
  EXPECT_EQ(st.tx_files, 0);
  // a confirmation of something never sent changes nothing
  EXPECT_EQ(call(GOT, "h.zip 3 1000000001"), 1);
}

TEST_F(Sending, NrOfferWaitsForGetAndPacketsGetRandomNames) {
  st.nr_state = nr_status::on;
  std::string p = put("outbound/139c0002.out", std::string(100, 'p'));
  ASSERT_EQ(start_file_transfer(&st, entry(p, 'm', 'd', 'o')), 1);
  std::string text = offered();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, std::regex("([0-9a-f]{8}\\.pkt) 100 1000000000 -1")))
      << text;
  EXPECT_EQ(st.await_get, 1);
  std::string name = m[1];

  EXPECT_EQ(call(GET, name + " 100 1000000000 0"), 1);
  EXPECT_EQ(offered(), name + " 100 1000000000 0");
  EXPECT_EQ(st.await_get, 0);
  EXPECT_EQ(ftell(st.tx_file.fp.get()), 0);
  EXPECT_EQ(deliver(name + " 100 1000000000"), 1);
  EXPECT_FALSE(exists(p));
  EXPECT_EQ(st.tx_files, 1);
  EXPECT_EQ(st.poll_flavour, 'o');
}

TEST_F(Sending, NrWaitForGetEndsOnlyWithAnAnswerToTheFileOffered) {
  // A receiver that asks at once: the answer to the next offer and the confirmation (or
  // refusal) of the file before it come in either order. Until the next file's M_GET,
  // none of its data may go out, and its M_GET is served.
  struct Case {
    const char* first;
    const char* first_args;
  } cases[] = {
      {"GOT", "a.bin 3 1000000000"},
      {"SKIP", "a.bin 3 1000000000"},
      {"GET", "b.bin 2 1000000000 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    st.nr_state = nr_status::on;
    std::string a = put("files/a.bin", "aaa"), b = put("files/b.bin", "bb");
    ASSERT_EQ(start_file_transfer(&st, flow("^" + a + "\n^" + b + "\n")), 1);
    EXPECT_EQ(offered(), "a.bin 3 1000000000 -1");
    ASSERT_EQ(call(GET, "a.bin 3 1000000000 0"), 1);
    EXPECT_EQ(offered(), "a.bin 3 1000000000 0");
    current_file_was_sent(&st);
    ASSERT_EQ(start_file_transfer(&st, nullptr), 1);
    EXPECT_EQ(offered(), "b.bin 2 1000000000 -1");

    bool get_first = std::string(c.first) == "GET";
    command_handler first = get_first ? GET : std::string(c.first) == "GOT" ? GOT : SKIP;
    ASSERT_EQ(call(first, c.first_args), 1);
    if (!get_first) {
      EXPECT_TRUE(st.await_get);
      EXPECT_TRUE(take().empty());
      ASSERT_EQ(call(GET, "b.bin 2 1000000000 0"), 1);
    } else {
      ASSERT_EQ(call(GOT, "a.bin 3 1000000000"), 1);
    }
    EXPECT_EQ(offered(), "b.bin 2 1000000000 0");
    EXPECT_FALSE(st.await_get);
    ASSERT_TRUE(st.tx_file.fp);
    EXPECT_EQ(st.tx_file.netname, "b.bin");
    EXPECT_EQ(st.tx_file.pos, 0);
    EXPECT_TRUE(st.unacked.empty());
    EXPECT_EQ(exists(a), std::string(c.first) == "SKIP");
    EXPECT_EQ(st.tx_files, std::string(c.first) == "SKIP" ? 0 : 1);
    TearDown(); // a fresh session and directory for the next case
    SetUp();
  }
}

TEST_F(Sending, NrOfferMadeWayForAResentFileKeepsWaitingForItsAnswer) {
  // a.bin is out and b.bin offered when the remote asks for a.bin again. b.bin's answer
  // is still due: it comes after a.bin went out again, or while it still goes (a.bin is
  // then dropped for this session), or the remote has or refuses b.bin.
  struct Case {
    const char* what;
    bool resent_first; // a.bin went out again and was confirmed before b.bin's answer
    const char* answer;
    bool b_sent, a_stays, b_stays;
  } cases[] = {
      {"M_GET after the resend", true, "GET", true, false, false},
      {"M_GET during the resend", false, "GET", true, true, false},
      {"M_GOT after the resend", true, "GOT", false, false, false},
      {"M_SKIP after the resend", true, "SKIP", false, false, true},
      {"M_GOT during the resend", false, "GOT", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    st.nr_state = nr_status::on;
    std::string a = put("files/a.bin", "aaa"), b = put("files/b.bin", "bb");
    ASSERT_EQ(start_file_transfer(&st, flow("^" + a + "\n^" + b + "\n")), 1);
    take();
    ASSERT_EQ(call(GET, "a.bin 3 1000000000 0"), 1);
    take();
    current_file_was_sent(&st);
    ASSERT_EQ(start_file_transfer(&st, nullptr), 1);
    EXPECT_EQ(offered(), "b.bin 2 1000000000 -1");

    ASSERT_EQ(call(GET, "a.bin 3 1000000000 1"), 1);
    EXPECT_EQ(offered(), "a.bin 3 1000000000 1");
    EXPECT_EQ(st.tx_file.netname, "a.bin");
    EXPECT_FALSE(st.await_get); // a.bin's data goes out
    if (c.resent_first) {
      current_file_was_sent(&st);
      ASSERT_EQ(call(GOT, "a.bin 3 1000000000"), 1);
      // no file is being sent, yet nothing new may be offered and the batch goes on
      EXPECT_TRUE(st.await_get);
      EXPECT_FALSE(st.tx_file.fp);
      EXPECT_FALSE(unacked_empty(&st));
      EXPECT_TRUE(take().empty());
    }

    std::string answer = std::string(c.answer);
    command_handler h = answer == "GET" ? GET : answer == "GOT" ? GOT : SKIP;
    ASSERT_EQ(call(h, answer == "GET" ? "b.bin 2 1000000000 0" : "b.bin 2 1000000000"), 1);
    EXPECT_EQ(log().find("unexpected M_GET"), std::string::npos);
    if (c.b_sent) {
      EXPECT_EQ(offered(), "b.bin 2 1000000000 0");
      EXPECT_FALSE(st.await_get);
      ASSERT_TRUE(st.tx_file.fp);
      EXPECT_EQ(st.tx_file.pos, 0);
      char data[4] = {};
      EXPECT_EQ(fread(data, 1, sizeof data, st.tx_file.fp.get()), 2u);
      EXPECT_STREQ(data, "bb");
      EXPECT_EQ(deliver("b.bin 2 1000000000"), 1);
    } else {
      EXPECT_TRUE(take().empty());
    }
    if (!c.resent_first && c.b_sent) {
      // dropped for b.bin: a late confirmation of a.bin names nothing in flight
      EXPECT_EQ(call(GOT, "a.bin 3 1000000000"), 1);
    } else if (!c.resent_first) {
      EXPECT_EQ(st.tx_file.netname, "a.bin"); // still going out
      EXPECT_EQ(deliver("a.bin 3 1000000000"), 1);
    }
    EXPECT_FALSE(st.await_get);
    EXPECT_TRUE(unacked_empty(&st));
    EXPECT_EQ(exists(a), c.a_stays);
    EXPECT_EQ(exists(b), c.b_stays);
    EXPECT_EQ(st.tx_files, !c.a_stays + c.b_sent);
    TearDown(); // a fresh session and directory for the next case
    SetUp();
  }
}

TEST_F(Sending, NrStatusEntryMadeWayForAResentFileIsAnsweredLater) {
  // The same for a status entry, which has no stream to reopen.
  st.nr_state = nr_status::on;
  std::string a = put("files/a.bin", "aaa");
  put("outbound/139c0002.stc", "x.zip 100 1700000000");
  q_item* status = entry(stc(), 's', 0, 'h'); // read before a.bin's M_GET clears it
  ASSERT_NE(status, nullptr);
  ASSERT_EQ(start_file_transfer(&st, entry(a, 0, 0)), 1);
  take();
  ASSERT_EQ(call(GET, "a.bin 3 1000000000 0"), 1);
  current_file_was_sent(&st);
  ASSERT_EQ(start_file_transfer(&st, status), 1);
  take();
  ASSERT_EQ(call(GET, "a.bin 3 1000000000 0"), 1);
  current_file_was_sent(&st);
  EXPECT_TRUE(st.await_get);
  take();

  ASSERT_EQ(call(GET, "x.zip 100 1700000000 100"), 1);
  EXPECT_EQ(offered(), "x.zip 100 1700000000 100");
  EXPECT_FALSE(st.await_get);
  EXPECT_TRUE(st.tx_file.netname.empty());
  ASSERT_EQ(st.unacked.size(), 1u);
  EXPECT_EQ(st.unacked[0].netname, "a.bin");
}

TEST_F(Sending, StatusEntryInNdIsCompletedWithTheEmptyFrame) {
  st.nr_state = nr_status::on;
  st.nd_bits = ND_OURS | ND_REMOTE;
  put("outbound/139c0002.stc", "x\\x20y.zip 100 1700000000");
  q_item* e = entry(stc(), 's', 0, 'h');
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(start_file_transfer(&st, e), 1);
  // the stored name is already in wire form: it goes out as it is
  EXPECT_EQ(offered(), "x\\x20y.zip 100 1700000000 -1");

  EXPECT_EQ(call(GET, "x\\x20y.zip 100 1700000000 100"), 1);
  EXPECT_EQ(offered(), "x\\x20y.zip 100 1700000000 100");
  EXPECT_EQ(st.send_empty_block, 1);
  EXPECT_EQ(st.await_got, 1);
  EXPECT_EQ(st.await_get, 0);

  EXPECT_EQ(call(GOT, "x\\x20y.zip 100 1700000000"), 1);
  EXPECT_EQ(st.await_got, 0);
  EXPECT_EQ(st.tx_files, 0);
  EXPECT_EQ(slurp(stc()), "x\\x20y.zip 100 1700000000");
}

TEST_F(Sending, NdLinkStatusIsWrittenBeforeTheSpoolIsTouched) {
  st.nr_state = nr_status::on;
  st.nd_bits = ND_OURS | ND_REMOTE;
  std::string k = put("files/k.lzh", "k");
  std::string l = put("files/l.lzh", "ll");
  q_item* e = flow("^" + k + "\n^" + l + "\n");

  ASSERT_EQ(start_file_transfer(&st, e), 1);
  take();
  call(GET, "k.lzh 1 1000000000 0");
  take();
  current_file_was_sent(&st);
  EXPECT_EQ(st.await_got, 1);
  EXPECT_EQ(call(GOT, "k.lzh 1 1000000000"), 1);
  EXPECT_EQ(slurp(stc()), "k.lzh 1 1000000000");
  EXPECT_FALSE(exists(k));

  // a link status that cannot be written keeps the file and its line, and ends the session
  std::filesystem::remove(stc());
  std::filesystem::create_directory(stc());
  ASSERT_EQ(start_file_transfer(&st, nullptr), 1);
  take();
  call(GET, "l.lzh 2 1000000000 0");
  current_file_was_sent(&st);
  EXPECT_EQ(call(GOT, "l.lzh 2 1000000000"), 0);
  EXPECT_EQ(slurp(l), "ll");
  EXPECT_EQ(slurp(flo()), "~" + k + "\n^" + l + "\n");
}

TEST_F(Sending, RequestIsDeletedOnlyAfterASuccessfulSession) {
  std::string r = put("outbound/139c0002.req", "FILES\n");
  ASSERT_EQ(start_file_transfer(&st, entry(r, 'r', 's', 'h')), 1);
  std::string text = offered();
  ASSERT_TRUE(std::regex_match(text, std::regex("[0-9a-f]{8}\\.req 6 1000000000 0"))) << text;
  EXPECT_EQ(deliver(text.substr(0, text.size() - 2)), 1);
  EXPECT_TRUE(exists(r));
  ASSERT_EQ(st.kill_list.size(), 1u);
  EXPECT_EQ(st.kill_list[0].path, r);
  EXPECT_EQ(st.kill_list[0].kind, 's');
}

TEST_F(Sending, EntriesThatCannotBeOpenedAreDropped) {
  std::filesystem::create_directories(dir + "/files/adir");
  EXPECT_EQ(start_file_transfer(&st, entry(dir + "/files/missing", 0, 0, 'h')), 0);
  EXPECT_EQ(start_file_transfer(&st, entry(dir + "/files/adir", 0, 0, 'c')), 0);
  EXPECT_EQ(start_file_transfer(&st, entry(dir + "/files/missing", 0, 0, 'f')), 0);
  EXPECT_NE(log().find(dir + "/files/adir: cannot open: Is a directory"), std::string::npos);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(st.poll_flavour, 'c'); // the best flavour met, even of a file not sent
}

TEST_F(Sending, RemoveFromSpoolMarksEveryLineListingTheFile) {
  std::string path = put("outbound/139c0002.flo", "^/p\n#/p\n/p  \n/pq\n/q\n");
  tfile rec{};
  rec.path = "/p";
  EXPECT_EQ(remove_from_spool(&st, path.c_str(), &rec, 0), 1);
  EXPECT_EQ(slurp(path), "~/p\n~/p\n~p  \n/pq\n/q\n");
  rec.path = "/pq";
  remove_from_spool(&st, path.c_str(), &rec, 0);
  rec.path = "/q";
  remove_from_spool(&st, path.c_str(), &rec, 0);
  EXPECT_FALSE(exists(path));

  // a flow file that cannot be opened: nothing is marked and the action is not done
  std::string keep = put("files/keep", "k");
  rec.path = keep.c_str();
  EXPECT_EQ(remove_from_spool(&st, path.c_str(), &rec, 'd'), 0);
  EXPECT_TRUE(exists(keep));
}

TEST_F(Sending, RemoveFromSpoolNeverMarksInsideALineWithANul) {
  // A NUL must not hide a line's length: the tail of such a line is no line of its own.
  std::string bad = std::string("ab\0", 3) + std::string(4093, 'c') + "^/victim\n";
  std::string path = put("outbound/139c0002.flo", bad + "/victim\n/ok\n");
  tfile rec{};
  rec.path = "/victim";
  EXPECT_EQ(remove_from_spool(&st, path.c_str(), &rec, 0), 1);
  EXPECT_EQ(slurp(path), bad + "~victim\n/ok\n");
}

TEST_F(Sending, RemoveFromSpoolSeesWhatIsWrittenToTheFlowFileMeanwhile) {
  // Each line is read once in a session, yet what another program appends, a last line
  // still being written, and a flow file put in place of the old one are all seen.
  std::string path = put("outbound/139c0002.flo", "/a\n/b\n");
  tfile rec{};
  auto confirm = [&](const char* p) {
    rec.path = p;
    return remove_from_spool(&st, path.c_str(), &rec, 0);
  };
  EXPECT_EQ(confirm("/a"), 1);
  { std::ofstream(path, std::ios::app) << "^/c\n/d"; } // "/d" has no newline yet
  EXPECT_EQ(confirm("/b"), 1);
  EXPECT_EQ(slurp(path), "~a\n~b\n^/c\n/d");
  EXPECT_EQ(confirm("/c"), 1);
  { std::ofstream(path, std::ios::app) << "d/e\n"; } // the line was "/dd/e" all along
  EXPECT_EQ(confirm("/d"), 1);
  EXPECT_EQ(slurp(path), "~a\n~b\n~/c\n/dd/e\n");
  EXPECT_EQ(confirm("/dd/e"), 1);
  EXPECT_FALSE(exists(path)); // every line done

  // a new flow file of the same name is a new file
  put("outbound/139c0002.flo", "/x\n/y\n");
  EXPECT_EQ(confirm("/y"), 1);
  EXPECT_EQ(slurp(path), "/x\n~y\n");
  std::filesystem::remove(path);
  put("outbound/139c0002.flo", "/y\n/z\n");
  EXPECT_EQ(confirm("/y"), 1);
  EXPECT_EQ(slurp(path), "~y\n/z\n");
}

TEST_F(Sending, FinishedFlowFileIsOpenedOnceAStepAndAtItsNameEachStep) {
  // The session has read the flow file to its end while its files wait for their M_GOTs:
  // the confirmations of one step share one stream of it, the next step opens it at its
  // name again (here a new flow file put in its place), and the file is deleted, as it
  // stands at its name, once every line is done.
  std::vector<std::string> p;
  for (const char* n : {"a1", "b1", "c1", "d1"}) p.push_back(put(std::string("files/") + n, "X"));
  q_item* e = flow(p[0] + "\n" + p[1] + "\n" + p[2] + "\n");
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(start_file_transfer(&st, e), 1);
    take();
    current_file_was_sent(&st);
    e = nullptr;
  }
  ASSERT_EQ(start_file_transfer(&st, nullptr), 0); // read to its end, kept: lines are open
  ASSERT_FALSE(st.flo_file.fp);
  auto got = [&](std::initializer_list<const char*> names) {
    std::string wire;
    for (const char* n : names) {
      std::string t = std::string(n) + " 1 1000000000";
      wire += std::string{'\x80', static_cast<char>(t.size() + 1), M_GOT} + t;
    }
    ASSERT_EQ(write(fds[1], wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
    ASSERT_EQ(recv_block(&st), 1);
  };
  got({"a1", "b1"});
  EXPECT_EQ(slurp(flo()), "~" + p[0].substr(1) + "\n~" + p[1].substr(1) + "\n" + p[2] + "\n");
  // another program puts a new flow file in its place: c1 now first, d1 after it
  std::string next = flo() + ".new";
  { std::ofstream(next) << p[2] << "\n" << p[3] << "\n"; }
  ASSERT_EQ(rename(next.c_str(), flo().c_str()), 0);
  got({"c1"});
  EXPECT_EQ(slurp(flo()), "~" + p[2].substr(1) + "\n" + p[3] + "\n");
  EXPECT_EQ(st.tx_files, 3);
  // d1 sent too: with its line done the file at its name has no work left and goes
  tfile d{};
  d.netname = "d1";
  d.path = p[3];
  d.flo = flo();
  d.size = 1;
  d.mtime = T;
  st.unacked.push_back(std::move(d));
  got({"d1"});
  EXPECT_FALSE(exists(flo()));
  EXPECT_EQ(st.tx_files, 4);
}

TEST_F(Sending, FirstAkaFollowsTheRemotesFirstAddress) {
  // The text is that of the first address, whatever address came before it (a domain in
  // other letters included).
  std::vector<ftnaddress> akas = st.remote_akas;
  st.remote_akas.clear();
  EXPECT_EQ(first_aka(&st), "?");
  ftnaddress other_letters = addr("2:5020/2@fidonet");
  strnzcpy(other_letters.domain, "FidoNet", sizeof other_letters.domain);
  for (const ftnaddress& a : {addr("2:5020/2@fidonet"), addr("2:5020/2@fidonet"),
                              addr("2:5020/2.1@fidonet"), other_letters, addr("1:2/3@othernet"),
                              addr("2:5020/2@fidonet")}) {
    st.remote_akas = {a};
    char want[FTNADDR_STR_SIZE];
    EXPECT_EQ(first_aka(&st), ftnaddress_to_str(want, &a));
  }
  st.remote_akas.clear();
  EXPECT_EQ(first_aka(&st), "?");
  st.remote_akas = akas;
}

// arrived - the frames the remote has been sent so far: a command as "<code> <text>", a
// data frame as "data <length>".
std::vector<std::string> arrived(int fd) {
  std::vector<std::string> out;
  int n = 0;
  ioctl(fd, FIONREAD, &n);
  std::string wire(static_cast<size_t>(n), '\0');
  if (n > 0 && read(fd, wire.data(), wire.size()) != n) return {"short read"};
  for (size_t p = 0; p + 2 <= wire.size();) {
    size_t len = (static_cast<unsigned char>(wire[p]) & 0x7fu) << 8 | static_cast<unsigned char>(wire[p + 1]);
    if (p + 2 + len > wire.size()) return {"torn frame"};
    if (wire[p] & 0x80)
      out.push_back(std::to_string(wire[p + 2]) + " " + wire.substr(p + 3, len - 1));
    else
      out.push_back("data " + std::to_string(len));
    p += 2 + len;
  }
  return out;
}

TEST_F(Sending, SmallFilesOfAFlowFileShareOneWrite) {
  // The small files listed after the first join its write, each announced, sent whole and
  // ended as it would be on its own, and wait for their M_GOTs in order; a larger one is
  // only announced there. An ND session waits for each M_GOT and an NR offer for its
  // M_GET first: nothing joins there.
  const std::string file = std::to_string(M_FILE) + " ";
  struct Case {
    const char* what;
    int nd_bits;
    nr_status nr;
    std::vector<std::string> first_write;
  } cases[] = {
      {"plain", 0, nr_status::off,
       {file + "s1 100 1000000000 0", "data 100", "data 0", file + "s2 1 1000000000 0", "data 1",
        "data 0", file + "e 0 1000000000 0", "data 0", file + "big 9000 1000000000 0"}},
      {"ND", ND_OURS | ND_REMOTE, nr_status::off,
       {file + "s1 100 1000000000 0", "data 100", "data 0"}},
      {"NR", 0, nr_status::on, {file + "s1 100 1000000000 -1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    oblksize = 4096;
    st.nd_bits = c.nd_bits;
    st.nr_state = c.nr;
    std::vector<std::string> p = {put("files/s1", std::string(100, 'a')), put("files/s2", "b"),
                                  put("files/e", ""), put("files/big", std::string(9000, 'c')),
                                  put("files/s3", "d")};
    std::string text;
    for (const std::string& path : p) text += path + "\n";
    ASSERT_EQ(start_file_transfer(&st, flow(text)), 1);
    ASSERT_EQ(send_block(&st), 1); // the batch, and what joins it
    EXPECT_TRUE(arrived(fds[1]).empty());
    ASSERT_EQ(send_block(&st), 1); // one write
    EXPECT_EQ(arrived(fds[1]), c.first_write);
    EXPECT_FALSE(st.writer.pending());
    if (c.nd_bits != 0 || c.nr != nr_status::off) continue;
    ASSERT_EQ(st.unacked.size(), 3u);
    EXPECT_EQ(st.unacked[0].netname, "s1");
    EXPECT_EQ(st.unacked[2].netname, "e");
    EXPECT_EQ(st.tx_file.netname, "big");
    // its data in steps of its own; the file after it is the loop's to start
    for (int i = 0; i < 10 && st.tx_file.fp; ++i) ASSERT_EQ(send_block(&st), 1);
    EXPECT_EQ(arrived(fds[1]), (std::vector<std::string>{"data 4096", "data 4096", "data 808",
                                                         "data 0"}));
    EXPECT_EQ(st.unacked.size(), 4u);
    EXPECT_TRUE(st.flo_file.fp);
  }
}

TEST_F(Sending, SmallFilesGatheredFillWritesOfAtMostOneBuffer) {
  // Many small files: several writes, none larger than the output buffer, every file
  // announced once and in the order listed, and every line marked as its M_GOT comes,
  // a run of M_GOTs taken in one input step.
  const int n = 300;
  std::string text;
  for (int i = 0; i < n; ++i) text += put("files/f" + std::to_string(i), std::string(1000, 'x')) + "\n";
  ASSERT_EQ(start_file_transfer(&st, flow(text)), 1);
  std::vector<std::string> frames;
  int writes = 0;
  for (int i = 0; i < 100 && (st.writer.queued() || st.writer.pending() || st.tx_file.fp ||
                              (st.flo_file.fp && st.tx_file.netname.empty()));
       ++i) {
    if (!st.writer.queued() && !st.writer.pending() && !st.tx_file.fp &&
        start_file_transfer(&st, nullptr) == 0)
      break;
    ASSERT_EQ(send_block(&st), 1); // at most one write
    int queued_bytes = 0;
    ioctl(fds[1], FIONREAD, &queued_bytes);
    if (queued_bytes == 0) continue;
    EXPECT_LE(queued_bytes, static_cast<int>(OUT_BUF_SIZE));
    auto got = arrived(fds[1]);
    frames.insert(frames.end(), got.begin(), got.end());
    ++writes;
  }
  ASSERT_EQ(frames.size(), 3u * n);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(frames[3 * static_cast<size_t>(i)],
              std::to_string(M_FILE) + " f" + std::to_string(i) + " 1000 1000000000 0");
    EXPECT_EQ(frames[3 * static_cast<size_t>(i) + 1], "data 1000");
  }
  EXPECT_GE(writes, 5);
  EXPECT_LE(writes, 6); // about 309 KB in writes of up to 64 KiB
  ASSERT_EQ(st.unacked.size(), static_cast<size_t>(n));

  std::string wire;
  for (int i = 0; i < n; ++i) {
    std::string t = "f" + std::to_string(i) + " 1000 1000000000";
    wire += std::string{'\x80', static_cast<char>(t.size() + 1), M_GOT} + t;
  }
  ASSERT_EQ(write(fds[1], wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
  int steps = 0;
  while (!unacked_empty(&st) && steps < 100) {
    ASSERT_EQ(recv_block(&st), 1);
    ++steps;
  }
  EXPECT_TRUE(unacked_empty(&st));
  EXPECT_EQ(steps, 1); // 300 M_GOTs of about 20 bytes: one read, one step
  EXPECT_EQ(st.tx_files, n);
  EXPECT_EQ(slurp(flo()).find('/'), std::string::npos); // every line marked
}

} // namespace
