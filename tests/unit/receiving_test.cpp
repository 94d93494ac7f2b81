// receiving_test.cpp - the receiving side on a session record: the order of the tests of
// an offer, resumption and offset requests, gets_pending, skipping for the session, data
// frames, ND holding, failures that must not be confirmed, hostile names, the events.
#include <signal.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include "inbound/inbound.hpp"
#include "transfer_fixture.hpp"

namespace {

constexpr time_t T = 1000000000;

class Receiving : public TransferFixture {
protected:
  int offer(const std::string& text) { return call(start_file_recv, text); }
  // frame - one data frame; data - one data frame after which the input runs dry, so the
  // files received whole are confirmed (as the session loop does then)
  int frame(const std::string& bytes) {
    return rcvd_data_block(&st, reinterpret_cast<const unsigned char*>(bytes.data()),
                           static_cast<int>(bytes.size()));
  }
  int data(const std::string& bytes) {
    int rc = frame(bytes);
    return rc ? confirm_received(&st) : rc;
  }
  // partial - a temporary pair holding the first bytes of a file, as a cut session leaves
  void partial(const char* name, long size, const std::string& bytes) {
    FILE* f = inb_fopen(name, size, T, st.remote_akas.data(), 1, inbound);
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  std::string in(const std::string& name) const { return dir + "/in/" + name; }
  // pairs - the temporary files that hold incoming files
  std::vector<std::string> pairs() const { return files("tmp-in"); }
  bool replied(int code, const std::string& text) {
    auto s = take();
    return s.size() == 1 && s[0].first == code && s[0].second == text;
  }
};

TEST_F(Receiving, FileLandsInTheInboundWithItsTime) {
  EXPECT_EQ(offer("r.txt 5 1000000000 0"), 1);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(data("hel"), 1);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(data("lo"), 1);
  EXPECT_TRUE(replied(M_GOT, "r.txt 5 1000000000"));
  EXPECT_EQ(slurp(in("r.txt")), "hello");
  struct stat sb {};
  ASSERT_EQ(stat(in("r.txt").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mtime, T);
  EXPECT_TRUE(pairs().empty());
  EXPECT_FALSE(st.rx_file.fp);
  EXPECT_EQ(st.rx_files, 1);
  EXPECT_EQ(st.rx_bytes, 5u);
  ASSERT_EQ(st.rcvd_list.size(), 1u);
  EXPECT_EQ(st.rcvd_list[0], in("r.txt"));
  EXPECT_NE(log().find("rcvd: r.txt (5, "), std::string::npos);
}

TEST_F(Receiving, SkipRulesComeBeforeAlreadyHereBeforeThePair) {
  std::string cfg = put("skip.conf", "skipmask *.tmp\n"
                                     "skip nonsecure 1000 *.big\n"
                                     "skip secure destructive 10 *.arc *.big\n"
                                     "skip all -1 *.no\n");
  readcfg0(cfg.c_str());
  put("in/x.tmp", "xxx", T);
  ASSERT_EQ(offer("y.txt 3 1000000000 0"), 1);
  ASSERT_EQ(data("yyy"), 1);
  take();
  const std::string line = cfg + ": ";
  struct Case {
    const char* offer;
    login_result login;
    int reply; // -1: none, the file is being received
    std::string log;
  } cases[] = {
      {"x.tmp 3 1000000000 0", login_result::secure, M_GOT,
       "skipping x.tmp (destructive, 3 byte(s), skipmask *.tmp, " + line + "1)"},
      {"a.big 1001 1000000000 0", login_result::non_secure, M_SKIP,
       "skipping a.big (non-destructive, 1001 byte(s), skipmask *.big, " + line + "2)"},
      {"b.big 1000 1000000000 0", login_result::non_secure, -1, "receiving b.big"}, // not larger
      {"c.big 1001 1000000000 0", login_result::secure, M_GOT, "*.big, " + line + "3)"},
      {"d.arc 10 1000000000 0", login_result::secure, -1, "receiving d.arc"},
      {"e.no 0 1000000000 0", login_result::secure, M_SKIP, "*.no, " + line + "4)"},
      {"y.txt 3 1000000001 0", login_result::secure, M_GOT, "already have y.txt"}, // 2 s rule
      {"y.txt 3 1000000002 0", login_result::secure, -1, "receiving y.txt (3 byte(s), off 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offer);
    st.login_state = c.login;
    EXPECT_EQ(offer(c.offer), 1);
    auto s = take();
    if (c.reply < 0) {
      EXPECT_TRUE(s.empty());
      EXPECT_TRUE(st.rx_file.fp);
    } else {
      ASSERT_EQ(s.size(), 1u);
      EXPECT_EQ(s[0].first, c.reply);
      EXPECT_EQ(s[0].second + " 0", c.offer);
      EXPECT_FALSE(st.rx_file.fp);
    }
    st.rx_file = tfile{};
    EXPECT_NE(log().find(c.log), std::string::npos);
  }
  EXPECT_EQ(slurp(in("x.tmp")), "xxx");
  EXPECT_EQ(files("in"), (std::vector<std::string>{"x.tmp", "y.txt"}));
}

TEST_F(Receiving, AlreadyHereOnlyForTheSameNodeInASessionAtLeastAsSecure) {
  const ftnaddress other = addr("2:5020/3@fidonet");
  auto as = [&](const ftnaddress& a, login_result login) {
    st.remote_akas.assign(1, a);
    st.login_state = login;
  };
  // answer - what an offer of this file gets: "got" (here already) or "recv"
  auto answer = [&](const std::string& name) {
    EXPECT_EQ(offer(name + " 4 1000000000 0"), 1);
    auto s = take();
    bool receiving = static_cast<bool>(st.rx_file.fp);
    st.rx_file = tfile{};
    return receiving && s.empty() ? "recv" : s.size() == 1 && s[0].first == M_GOT ? "got" : "?";
  };
  as(remote, login_result::secure);
  ASSERT_EQ(offer("s.pkt 4 1000000000 0"), 1);
  ASSERT_EQ(data("sss1"), 1);
  as(remote, login_result::non_secure);
  ASSERT_EQ(offer("u.pkt 4 1000000000 0"), 1);
  ASSERT_EQ(data("uuu1"), 1);
  take();
  put("in/h.pkt", "hhh1", T); // put there by something else: in no index
  struct Case {
    const char* name;
    ftnaddress from;
    login_result login;
    const char* answer;
  } cases[] = {
      {"s.pkt", remote, login_result::secure, "got"},
      {"s.pkt", remote, login_result::non_secure, "got"}, // sent in a more secure session
      {"s.pkt", other, login_result::secure, "recv"},     // another node's
      {"u.pkt", remote, login_result::non_secure, "got"},
      {"u.pkt", remote, login_result::secure, "recv"}, // a caller without a password sent it
      {"h.pkt", remote, login_result::secure, "recv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " from " + std::to_string(c.from.node));
    as(c.from, c.login);
    EXPECT_STREQ(answer(c.name), c.answer);
  }
  // a file replaced under the same name, size and time is not the one that was sent
  as(remote, login_result::secure);
  ASSERT_EQ(unlink(in("s.pkt").c_str()), 0);
  put("in/s.pkt", "sss2", T);
  EXPECT_STREQ(answer("s.pkt"), "recv");

  // another node's file of the same name lands beside the first under the clash rule
  as(other, login_result::secure);
  ASSERT_EQ(offer("u.pkt 4 1000000000 0"), 1);
  ASSERT_EQ(data("uuu2"), 1);
  EXPECT_TRUE(replied(M_GOT, "u.pkt 4 1000000000"));
  EXPECT_EQ(slurp(in("u.pkt")), "uuu1");
  EXPECT_EQ(slurp(in("v.pkt")), "uuu2");
}

TEST_F(Receiving, APairGetsItsHeaderOnlyWhenItsFileWaits) {
  // a file received whole before the loop waits never had a header
  ASSERT_EQ(offer("whole.txt 3 1000000000 0"), 1);
  ASSERT_EQ(frame("abc"), 1);
  EXPECT_EQ(files("tmp-in").size(), 1u);
  // one that waits for more input gets its header then, and resumes in a later session
  ASSERT_EQ(offer("part.txt 4 1000000000 0"), 1);
  ASSERT_EQ(frame("pa"), 1);
  EXPECT_EQ(files("tmp-in").size(), 2u);
  write_rx_header(&st);
  write_rx_header(&st); // once
  EXPECT_EQ(files("tmp-in").size(), 3u);
  // one whose data comes in a later read than its offer gets it then, wait or not
  ASSERT_EQ(offer("flow.txt 4 1000000000 0"), 1);
  EXPECT_EQ(files("tmp-in").size(), 4u);
  const unsigned char frame_bytes[] = {0x00, 0x02, 'f', 'l'};
  ASSERT_EQ(write(fds[1], frame_bytes, sizeof frame_bytes), 4);
  ASSERT_EQ(recv_block(&st), 1);
  EXPECT_EQ(files("tmp-in").size(), 5u);
  st.rx_file = tfile{};
  ASSERT_EQ(confirm_received(&st), 1);
  take();
  deinit_protocol(&st);
  EXPECT_EQ(pairs().size(), 4u); // part.txt's and flow.txt's
  init_protocol(&st, fds[0], nullptr);
  st.remote_akas.push_back(remote);
  st.n_locked_akas = 1;
  st.login_state = login_result::secure;
  st.phase = session_phase::transfer;
  st.inbound_dir = inbound;
  ASSERT_EQ(offer("part.txt 4 1000000000 0"), 1);
  EXPECT_TRUE(replied(M_GET, "part.txt 4 1000000000 2"));
  // the same when the session ends while the file is open (not only at a wait)
  ASSERT_EQ(offer("cut.txt 4 1000000000 0"), 1);
  ASSERT_EQ(frame("c"), 1);
  deinit_protocol(&st);
  size_t headers = 0;
  for (const std::string& name : pairs())
    headers += name.size() > 3 && name.compare(name.size() - 3, 3, ".hr") == 0;
  EXPECT_EQ(headers, 3u); // part.txt's, flow.txt's and cut.txt's
}

TEST_F(Receiving, ResumesFromTheBytesPresent) {
  std::string whole;
  for (int i = 0; i < 1500; ++i) whole += static_cast<char>('a' + i % 26);
  partial("big.zip", 1500, whole.substr(0, 1000));

  EXPECT_EQ(offer("big.zip 1500 1000000000 0"), 1);
  EXPECT_TRUE(replied(M_GET, "big.zip 1500 1000000000 1000"));
  EXPECT_EQ(st.gets_pending, 1);
  EXPECT_FALSE(st.rx_file.fp);
  EXPECT_EQ(data("stale data of the old offer"), 1); // dropped

  EXPECT_EQ(offer("big.zip 1500 1000000000 1000"), 1);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(st.gets_pending, 0);
  EXPECT_EQ(data(whole.substr(1000)), 1);
  EXPECT_TRUE(replied(M_GOT, "big.zip 1500 1000000000"));
  EXPECT_EQ(slurp(in("big.zip")), whole);
}

TEST_F(Receiving, OffsetRequestsAndTheCountOfOurGets) {
  // "-1" always asks, with the bytes present
  EXPECT_EQ(offer("n.txt 4 1000000000 -1"), 1);
  EXPECT_TRUE(replied(M_GET, "n.txt 4 1000000000 0"));
  EXPECT_EQ(st.nr_state, nr_status::offset_asked);
  EXPECT_EQ(st.gets_pending, 1);
  EXPECT_EQ(offer("n.txt 4 1000000000 0"), 1);
  EXPECT_EQ(st.gets_pending, 0);
  data("nnnn");
  take();

  // without NR: a sender starting beyond what we hold is asked for offset 0, and its
  // answer at 0 settles that request; another file at 0 does not
  st.nr_state = nr_status::off;
  EXPECT_EQ(offer("z.txt 4 1000000000 2"), 1);
  EXPECT_TRUE(replied(M_GET, "z.txt 4 1000000000 0"));
  EXPECT_EQ(st.gets_pending, 1);
  EXPECT_EQ(offer("other.txt 3 1000000000 0"), 1);
  EXPECT_EQ(st.gets_pending, 1);
  EXPECT_EQ(offer("z.txt 4 1000000000 0"), 1);
  EXPECT_EQ(st.gets_pending, 0);
  EXPECT_NE(log().find("receiving of other.txt interrupted"), std::string::npos);
  // an offset nobody asked for never drives the count below zero
  data("zzzz");
  partial("p.txt", 4, "pp");
  EXPECT_EQ(offer("p.txt 4 1000000000 2"), 1);
  EXPECT_EQ(st.gets_pending, 0);
}

TEST_F(Receiving, OpenFileContinuesOrIsInterrupted) {
  EXPECT_EQ(offer("i.txt 10 1000000000 0"), 1);
  data("iiii");
  // the same file again at its current length goes on where it is
  EXPECT_EQ(offer("i.txt 10 1000000000 4"), 1);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(st.rx_file.pos, 4);
  // at another offset it is asked for what we have
  EXPECT_EQ(offer("i.txt 10 1000000000 2"), 1);
  EXPECT_TRUE(replied(M_GET, "i.txt 10 1000000000 4"));
  EXPECT_FALSE(st.rx_file.fp);

  EXPECT_EQ(offer("i.txt 10 1000000000 4"), 1);
  data("ii");
  // the same name with another size is another file: its bytes never join this pair
  EXPECT_EQ(offer("i.txt 12 1000000000 0"), 1);
  EXPECT_NE(log().find("receiving of i.txt interrupted"), std::string::npos);
  EXPECT_EQ(st.rx_file.pos, 0);
  EXPECT_EQ(call(EOB, ""), 1);
  EXPECT_EQ(st.eob_rcvd, 1);
  EXPECT_FALSE(st.rx_file.fp);
  EXPECT_EQ(files("tmp-in").size(), 4u); // both pairs stay for a resume
  EXPECT_TRUE(files("in").empty());
}

TEST_F(Receiving, NoPairSkipsTheRestOfTheSessionWithoutDestroying) {
  minfree = 2000000000; // kilobytes no file system here has free
  EXPECT_EQ(offer("a.txt 3 1000000000 0"), 1);
  EXPECT_TRUE(replied(M_SKIP, "a.txt 3 1000000000"));
  EXPECT_EQ(st.skip_all_rx, 1);
  minfree = -1;
  EXPECT_EQ(offer("b.txt 3 1000000000 0"), 1);
  EXPECT_TRUE(replied(M_SKIP, "b.txt 3 1000000000"));
  EXPECT_NE(log().find("skipping b.txt (non-destructive)"), std::string::npos);
  EXPECT_FALSE(st.rx_file.fp);
  EXPECT_TRUE(files("in").empty());
}

TEST_F(Receiving, NdHoldsTheLastFileUntilTheNextOfferOrEob) {
  st.nd_bits = ND_OURS | ND_REMOTE;
  EXPECT_EQ(offer("a.txt 1 1000000000 0"), 1);
  EXPECT_EQ(data("a"), 1);
  EXPECT_TRUE(replied(M_GOT, "a.txt 1 1000000000")); // confirmed at once
  EXPECT_FALSE(exists(in("a.txt")));                  // but not yet in place
  ASSERT_TRUE(st.nd_rx_file);
  EXPECT_EQ(st.nd_rx_file->file().netname, "a.txt");

  EXPECT_EQ(offer("b.txt 2 1000000000 0"), 1);
  EXPECT_EQ(slurp(in("a.txt")), "a");
  EXPECT_EQ(data("bb"), 1);
  EXPECT_TRUE(replied(M_GOT, "b.txt 2 1000000000"));
  EXPECT_FALSE(exists(in("b.txt")));
  EXPECT_EQ(call(EOB, ""), 1);
  EXPECT_EQ(slurp(in("b.txt")), "bb");
  EXPECT_FALSE(st.nd_rx_file);
  EXPECT_EQ(st.rx_files, 2);

  // a file held when the session ends stays in its pair
  EXPECT_EQ(offer("c.txt 1 1000000000 0"), 1);
  EXPECT_EQ(data("c"), 1);
  deinit_protocol(&st);
  EXPECT_FALSE(exists(in("c.txt")));
  EXPECT_EQ(files("tmp-in").size(), 2u);
}

TEST_F(Receiving, DataFrames) {
  EXPECT_EQ(data("abc"), 1);
  EXPECT_NE(log().find("ignoring data block (3 byte(s))"), std::string::npos);

  // an empty file is completed by the empty frame
  EXPECT_EQ(offer("empty 0 1000000000 0"), 1);
  EXPECT_EQ(data(""), 1);
  EXPECT_TRUE(replied(M_GOT, "empty 0 1000000000"));
  EXPECT_TRUE(exists(in("empty")));

  // so is a file whose pair already holds every byte
  partial("full.txt", 3, "fff");
  EXPECT_EQ(offer("full.txt 3 1000000000 3"), 1);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(data(""), 1);
  EXPECT_TRUE(replied(M_GOT, "full.txt 3 1000000000"));
  EXPECT_EQ(slurp(in("full.txt")), "fff");

  // more bytes than announced: never confirmed
  EXPECT_EQ(offer("long.txt 2 1000000000 0"), 1);
  EXPECT_EQ(data("lll"), 1);
  EXPECT_NE(log().find("rcvd 1 extra bytes!"), std::string::npos);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(data("l"), 1);
  EXPECT_TRUE(take().empty());
  EXPECT_FALSE(exists(in("long.txt")));
}

TEST_F(Receiving, DataFramesOfOneFileAreReadSeveralInAStep) {
  // The frames of a file being received are taken several in one step, up to the step's
  // share, and the step ends with the file: what follows it waits for the next one.
  const size_t size = 100000;
  std::string content;
  for (size_t i = 0; i < size; ++i) content += static_cast<char>('a' + i % 23);
  std::string wire;
  for (size_t p = 0; p < size; p += 4096) {
    size_t n = std::min<size_t>(4096, size - p);
    wire += static_cast<char>(n >> 8);
    wire += static_cast<char>(n & 0xff);
    wire += content.substr(p, n);
  }
  wire += std::string("\x80\x01\x05", 3); // M_EOB
  ASSERT_EQ(offer("many.bin " + std::to_string(size) + " 1000000000 0"), 1);
  ASSERT_EQ(write(fds[1], wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));

  ASSERT_EQ(recv_block(&st), 1);
  ASSERT_TRUE(st.rx_file.fp);
  EXPECT_GT(st.rx_file.pos, 2 * 4096);
  EXPECT_LE(st.rx_file.pos, static_cast<long>(DATA_STEP_BYTES + 4096));
  for (int i = 0; i < 100 && st.rx_file.fp; ++i) ASSERT_EQ(recv_block(&st), 1);
  EXPECT_EQ(st.eob_rcvd, 0); // the M_EOB after the file is left for the next step
  EXPECT_TRUE(input_buffered(&st));
  EXPECT_TRUE(take().empty()); // complete, waiting for its confirmation
  ASSERT_EQ(confirm_received(&st), 1);
  EXPECT_TRUE(replied(M_GOT, "many.bin 100000 1000000000"));
  EXPECT_EQ(slurp(in("many.bin")), content);
  ASSERT_EQ(recv_block(&st), 1);
  EXPECT_EQ(st.eob_rcvd, 1);
}

TEST_F(Receiving, CompleteFilesAreConfirmedTogetherInTheirOrder) {
  // Files received whole wait (in their pairs) until the input runs dry; then all go to the
  // inbound and are confirmed in the order they came. The clock stands still until the
  // test moves it, however slow the machine.
  static time_t now;
  now = 1800000000;
  set_receiving_clock([] { return now; });
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    ASSERT_EQ(offer(std::string(name) + " 2 1000000000 0"), 1);
    ASSERT_EQ(frame("xy"), 1);
  }
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(files("in").size(), 0u);
  // their data files alone: none of them waited for input, so none needs a header
  EXPECT_EQ(files("tmp-in").size(), 3u);
  EXPECT_EQ(st.rx_files, 0);
  ASSERT_EQ(confirm_received(&st), 1);
  // what the group logged while it waited is in the log file by now, in its order
  std::string text = log();
  ASSERT_NE(text.find("receiving c.txt"), std::string::npos);
  EXPECT_LT(text.find("receiving b.txt"), text.find("receiving c.txt"));
  EXPECT_LT(text.find("receiving c.txt"), text.find("rcvd: a.txt"));
  auto sent = take();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].second, "a.txt 2 1000000000");
  EXPECT_EQ(sent[2].second, "c.txt 2 1000000000");
  EXPECT_EQ(files("in").size(), 3u);
  EXPECT_TRUE(files("tmp-in").empty());
  EXPECT_EQ(st.rx_files, 3);

  // The same name offered again while its copy waits: the copy lands first, and the offer
  // is answered as for a file already here.
  ASSERT_EQ(offer("d.txt 1 1000000000 0"), 1);
  ASSERT_EQ(frame("d"), 1);
  EXPECT_TRUE(take().empty());
  ASSERT_EQ(offer("d.txt 1 1000000000 0"), 1);
  sent = take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].second, "d.txt 1 1000000000");
  EXPECT_EQ(sent[1].second, "d.txt 1 1000000000");
  EXPECT_EQ(slurp(in("d.txt")), "d");

  // An end of batch confirms what waits; so does a full count.
  ASSERT_EQ(offer("e.txt 1 1000000000 0"), 1);
  ASSERT_EQ(frame("e"), 1);
  ASSERT_EQ(call(EOB, ""), 1);
  EXPECT_TRUE(replied(M_GOT, "e.txt 1 1000000000"));
  for (size_t i = 0; i < CONFIRM_FILES_MAX; ++i) {
    ASSERT_EQ(offer("n" + std::to_string(i) + " 1 1000000000 0"), 1);
    ASSERT_EQ(frame("n"), 1);
  }
  // (the group goes to the flushing process: the confirmations follow once it is done)
  EXPECT_TRUE(st.unconfirmed.empty());
  ASSERT_EQ(finish_flushed(&st, true), 1);
  EXPECT_EQ(take().size(), CONFIRM_FILES_MAX);

  // So does the first file's wait of a second, at the next file received whole.
  ASSERT_EQ(offer("t1 1 1000000000 0"), 1);
  ASSERT_EQ(frame("t"), 1);
  EXPECT_TRUE(take().empty());
  now += CONFIRM_DELAY_MAX;
  ASSERT_EQ(offer("t2 1 1000000000 0"), 1);
  ASSERT_EQ(frame("t"), 1);
  ASSERT_EQ(finish_flushed(&st, true), 1);
  EXPECT_EQ(take().size(), 2u);
}

TEST_F(Receiving, AGroupIsConfirmedWhenTheFlushingProcessHasWrittenIt) {
  auto receive = [&](const std::string& name) {
    ASSERT_EQ(offer(name + " 1 1000000000 0"), 1);
    ASSERT_EQ(frame("z"), 1);
  };
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) receive(name);
  ASSERT_EQ(flush_received(&st), 1);
  ASSERT_TRUE(st.flusher.running());
  // while it works, nothing is confirmed or moved, and the session receives on
  EXPECT_EQ(st.flushing.size(), 3u);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(files("in").size(), 0u);
  receive("d.txt");
  // the same name again while its copy is being flushed: that copy lands first
  ASSERT_EQ(offer("b.txt 1 1000000000 0"), 1);
  auto sent = take();
  ASSERT_EQ(sent.size(), 5u);
  for (size_t i = 0; i < 4; ++i)
    EXPECT_EQ(sent[i].second, std::string(1, static_cast<char>('a' + i)) + ".txt 1 1000000000");
  EXPECT_EQ(sent[4], sent[1]); // b.txt is here already
  EXPECT_EQ(files("in").size(), 4u);
  EXPECT_TRUE(st.flushing.empty());

  // A flushing process that is gone before it answers leaves the group (and the files
  // that came after it) to the session, which flushes them itself; the process is not
  // started again. (Stopped first, it cannot answer before it is killed.)
  auto state_of = [](pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    size_t p = line.rfind(')');
    return p == std::string::npos || p + 2 >= line.size() ? '?' : line[p + 2];
  };
  receive("e.txt");
  receive("f.txt");
  const pid_t child = st.flusher.pid();
  ASSERT_EQ(kill(child, SIGSTOP), 0);
  for (int i = 0; i < 500 && state_of(child) != 'T'; ++i) usleep(2000);
  ASSERT_EQ(state_of(child), 'T');
  ASSERT_EQ(flush_received(&st), 1);
  ASSERT_EQ(st.flushing.size(), 2u);
  ASSERT_EQ(kill(child, SIGKILL), 0);
  receive("g.txt");
  ASSERT_EQ(finish_flushed(&st, true), 1);
  sent = take();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].second, "e.txt 1 1000000000");
  EXPECT_EQ(sent[2].second, "g.txt 1 1000000000");
  EXPECT_FALSE(st.flusher.running());
  EXPECT_TRUE(st.flusher_failed);
  receive("h.txt");
  receive("i.txt");
  ASSERT_EQ(flush_received(&st), 1);
  EXPECT_EQ(take().size(), 2u);
  EXPECT_EQ(files("in").size(), 9u);
}

TEST_F(Receiving, RecordsOfFilesNeverConfirmedStillReachTheLog) {
  ASSERT_EQ(offer("x.txt 1 1000000000 0"), 1);
  ASSERT_EQ(frame("x"), 1);
  ASSERT_EQ(offer("y.txt 1 1000000000 0"), 1);
  ASSERT_EQ(frame("y"), 1);
  ASSERT_FALSE(st.unconfirmed.empty());
  deinit_protocol(&st); // the session broke off before they were confirmed
  EXPECT_NE(log().find("receiving y.txt"), std::string::npos);
  EXPECT_TRUE(files("in").empty());
}

TEST_F(Receiving, ConfirmationsFollowTheRecordsAndEveryFileMovedIn) {
  // The session loop holds the records of passes over input read ahead: the M_GOTs of a
  // group are queued only once the group's records are in the log file all the same.
  held_log burst{log_holder::burst};
  burst.hold();
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    ASSERT_EQ(offer(std::string(name) + " 1 1000000000 0"), 1);
    ASSERT_EQ(frame("q"), 1);
  }
  // b.txt's data goes missing before the group is moved in: a.txt, moved before it, is
  // confirmed still, c.txt stays in its pair and the session ends
  ASSERT_EQ(st.unconfirmed.size(), 3u);
  char b_data[4096] = {};
  const std::string b_fd = "/proc/self/fd/" + std::to_string(st.unconfirmed[1].file().fd.get());
  ASSERT_GT(readlink(b_fd.c_str(), b_data, sizeof b_data - 1), 0);
  ASSERT_EQ(unlink(b_data), 0);
  EXPECT_EQ(confirm_received(&st), 0);
  auto sent = take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (std::pair<int, std::string>(M_GOT, "a.txt 1 1000000000")));
  std::string text = log();
  EXPECT_NE(text.find("rcvd: a.txt"), std::string::npos);
  EXPECT_EQ(text.find("rcvd: c.txt"), std::string::npos);
  EXPECT_EQ(files("in"), (std::vector<std::string>{"a.txt"}));
  burst.release();
}

TEST_F(Receiving, AReceivedFileGoesThroughItsStagesInOrder) {
  ASSERT_EQ(offer("s.txt 1 1000000000 0"), 1);
  ASSERT_EQ(frame("s"), 1);
  ASSERT_EQ(st.unconfirmed.size(), 1u);
  received_file& f = st.unconfirmed.front();
  using stage = received_file::stage;
  EXPECT_FALSE(f.move_in(&st)); // not before its data is on the disk
  EXPECT_EQ(f.at(), stage::complete);
  EXPECT_TRUE(files("in").empty());
  EXPECT_TRUE(f.flush(&st));
  EXPECT_FALSE(f.hold(&st)); // a file of a group is never confirmed in its pair
  auto settled = settle_inbound(&st);
  ASSERT_TRUE(settled);
  EXPECT_FALSE(f.confirm(&st, *settled)); // not before it is in the inbound
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(f.move_in(&st));
  EXPECT_FALSE(f.move_in(&st));
  EXPECT_TRUE(f.confirm(&st, *settle_inbound(&st)));
  EXPECT_FALSE(f.confirm(&st, *settle_inbound(&st))); // once
  EXPECT_TRUE(replied(M_GOT, "s.txt 1 1000000000"));
  EXPECT_EQ(f.at(), stage::confirmed);
  st.unconfirmed.clear();
}

TEST_F(Receiving, AFileHeldInItsPairIsConfirmedThereBeforeItMovesIn) {
  st.nd_bits = ND_OURS | ND_REMOTE;
  held_log burst{log_holder::burst}; // as the session loop holds the records of a pass
  burst.hold();
  ASSERT_EQ(offer("h.txt 1 1000000000 0"), 1);
  ASSERT_EQ(fputc('h', st.rx_file.fp.get()), 'h');
  ASSERT_EQ(st.rx_file.fp.close(), 0);
  received_file f(std::move(st.rx_file), received_file::confirmed_in::pair);
  st.rx_file = tfile{};
  using stage = received_file::stage;
  EXPECT_FALSE(f.hold(&st)); // no M_GOT before the pair is on the disk
  EXPECT_FALSE(f.move_in(&st));
  EXPECT_TRUE(f.flush(&st));
  EXPECT_FALSE(f.move_in(&st)); // nor into the inbound before the remote heard of it
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(files("in").empty());
  EXPECT_EQ(log().find("receiving h.txt"), std::string::npos);
  EXPECT_TRUE(f.hold(&st));
  EXPECT_NE(log().find("receiving h.txt"), std::string::npos); // its records before its M_GOT
  EXPECT_FALSE(f.hold(&st)); // once
  EXPECT_TRUE(replied(M_GOT, "h.txt 1 1000000000"));
  EXPECT_EQ(files("tmp-in").size(), 2u); // confirmed with its header beside it
  EXPECT_TRUE(f.move_in(&st));
  EXPECT_FALSE(f.move_in(&st));
  EXPECT_FALSE(f.confirm(&st, *settle_inbound(&st))); // its M_GOT was the one in its pair
  EXPECT_EQ(f.at(), stage::confirmed);
  EXPECT_EQ(slurp(in("h.txt")), "h");
  EXPECT_TRUE(take().empty());
  burst.release();
}

TEST_F(Receiving, ProgressDisplay) {
  percents = 1;
  testing::internal::CaptureStdout();
  offer("empty 0 1000000000 0");
  data("");
  offer("pc.txt 4 1000000000 0");
  data("p");
  data("ppp"); // within a quarter of a second: not drawn again
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "< pc.txt                25%\r");
}

TEST_F(Receiving, FileThatCannotBeStoredIsNotConfirmed) {
  // the data cannot reach the disk
  EXPECT_EQ(offer("w.txt 3 1000000000 0"), 1);
  st.rx_file.fp.reset(fopen("/dev/full", "w"));
  ASSERT_TRUE(st.rx_file.fp);
  EXPECT_EQ(data("www"), 0);
  EXPECT_TRUE(take().empty());
  EXPECT_NE(log().find("Cannot fclose(w.txt): No space left on device!"), std::string::npos);
  EXPECT_EQ(files("tmp-in").size(), 1u); // the data stays (it never waited: no header)
  st.rx_file = tfile{};

  // the same in ND, where the file would only be moved later
  st.nd_bits = ND_OURS | ND_REMOTE;
  EXPECT_EQ(offer("v.txt 1 1000000000 0"), 1);
  st.rx_file.fp.reset(fopen("/dev/full", "w"));
  EXPECT_EQ(data("v"), 0);
  EXPECT_TRUE(take().empty());
  st.rx_file = tfile{};
  st.nd_bits = 0;

  // no free final name: the data stays in its pair
  put("in/a.z", "other", T);
  EXPECT_EQ(offer("a.z 1 1000000000 0"), 1);
  EXPECT_EQ(data("1"), 0);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(slurp(in("a.z")), "other");
  EXPECT_EQ(st.rx_files, 0);
}

TEST_F(Receiving, HostileNamesStayInsideTheInbound) {
  const char* names[] = {"..\\x2f..\\x2fescape", "\\x2e\\x2e", "a\\x2fb:c", "\\x2fetc\\x2fx",
                         "00000001.hr", "00000002.DT", "."};
  for (const char* n : names) {
    SCOPED_TRACE(n);
    EXPECT_EQ(offer(std::string(n) + " 1 1000000000 0"), 1);
    EXPECT_EQ(data("h"), 1);
    EXPECT_TRUE(replied(M_GOT, std::string(n) + " 1 1000000000"));
  }
  EXPECT_EQ(files("in").size(), std::size(names));
  EXPECT_TRUE(pairs().empty());
  EXPECT_EQ(files(""), (std::vector<std::string>{"files", "in", "in-unsec", "log", "outbound",
                                                 "tmp-in"}));
  EXPECT_TRUE(files("files").empty());
}

TEST_F(Receiving, EventsRunAtOnceOrAtTheEndOfTheBatch) {
  std::string cfg = put("events.conf", "exec \"!touch *F.now\" *.txt\n"
                                       "exec \"touch *F.later\" *.txt\n");
  readcfg0(cfg.c_str());
  EXPECT_EQ(offer("ev.txt 1 1000000000 0"), 1);
  EXPECT_EQ(data("e"), 1);
  EXPECT_TRUE(exists(in("ev.txt.now")));
  EXPECT_FALSE(exists(in("ev.txt.later")));
  process_rcvdlist(&st, st.queue);
  EXPECT_TRUE(exists(in("ev.txt.later")));
}

} // namespace
