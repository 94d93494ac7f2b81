// watch_test.cpp - the outbound watch: the quiet period on an injected clock, and which
// changes of a real directory tree (inotify) start a scan.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "config/readcfg.hpp"
#include "config/settings.hpp"
#include "process/watch.hpp"
#include "testdir.hpp"

namespace {

TEST(QuietPeriod, ScanAfterTheBurstSettlesButNeverLaterThanASecond) {
  struct Case {
    const char* what;
    std::vector<watch_ms> changes; // times of the changes
    watch_ms now;
    watch_ms wait; // expected wait_ms(now)
  } cases[] = {
      {"nothing waits", {}, 50, -1},
      {"one change, just seen", {1000}, 1000, 200},
      {"one change, quiet period half gone", {1000}, 1100, 100},
      {"one change, quiet period over", {1000}, 1300, 0},
      {"a later change starts the quiet anew", {1000, 1150}, 1200, 150},
      {"a steady stream is cut at a second", {1000, 1150, 1300, 1450, 1600, 1750, 1900}, 1950, 50},
      {"past the second: due at once", {1000, 1500, 1900}, 2000, 0},
  };
  for (const Case& c : cases) {
    quiet_period q;
    for (watch_ms t : c.changes) q.change(t);
    EXPECT_EQ(q.wait_ms(c.now), c.wait) << c.what;
    EXPECT_EQ(q.pending(), !c.changes.empty()) << c.what;
    q.reset();
    EXPECT_EQ(q.wait_ms(c.now), -1) << c.what;
  }
}

TEST(OutboundWatch, OwnNames) {
  for (const char* n : {"139c0002.bsy", "139c0002.CSY", "139c0002.try", "139c0002.hld",
                        "139c0002.hld.4711.new"})
    EXPECT_TRUE(outbound_watch::own_change(n)) << n;
  for (const char* n : {"139c0002.out", "139c0002.flo", "139c0002.ilo", "139c0002.req"})
    EXPECT_FALSE(outbound_watch::own_change(n)) << n;
}

class Watch : public ::testing::Test {
protected:
  TestDir dir;
  outbound_watch watch;
  watch_ms clock = 10000;

  void SetUp() override {
    settings_reset();
    readcfg_reset();
    mkdir((dir / "out").c_str(), 0755);
    mkdir((dir / "box").c_str(), 0755);
    std::string cfg = dir.write("kestd.conf", "sysname s\nsysop s\nlocation l\nnodeinfo n\n"
                                              "domain fidonet " + dir / "out" + " 2\n"
                                              "address 2:5020/1\nfilebox " + dir / "box" + "\n");
    readcfg(cfg.c_str());
    ASSERT_TRUE(watch.start());
  }
  void TearDown() override {
    watch.stop();
    readcfg_reset();
    settings_reset();
  }
  // changed - whether what happened since the last look starts a scan
  bool changed() {
    watch.drain(++clock);
    bool pending = watch.quiet().pending();
    watch.quiet().reset();
    return pending;
  }
};

TEST_F(Watch, TrafficStartsAScanKestdsOwnFilesDoNot) {
  EXPECT_FALSE(changed());
  dir.write("out/139c0002.out", "packet");
  EXPECT_TRUE(changed());
  for (const char* own : {"out/139c0002.bsy", "out/139c0002.csy", "out/139c0002.try",
                          "out/139c0002.hld.99.new"})
    dir.write(own, "1");
  EXPECT_FALSE(changed());
  std::rename((dir / "out/139c0002.hld.99.new").c_str(), (dir / "out/139c0002.hld").c_str());
  EXPECT_FALSE(changed());
  unlink((dir / "out/139c0002.out").c_str());
  EXPECT_FALSE(changed()); // what went cannot be called
  // a poll made by another process, and a file moved in by a tosser
  dir.write("out/139c0003.ilo", "");
  EXPECT_TRUE(changed());
  std::string tmp = dir.write("staging.flo", "");
  std::rename(tmp.c_str(), (dir / "out/139c0004.flo").c_str());
  EXPECT_TRUE(changed());
}

TEST_F(Watch, NewZonePointAndBoxDirectoriesAreWatchedToo) {
  mkdir((dir / "out.003").c_str(), 0755); // a new zone's outbound
  EXPECT_TRUE(changed());
  dir.write("out.003/00010001.out", "packet");
  EXPECT_TRUE(changed());
  mkdir((dir / "out.003/00010001.pnt").c_str(), 0755);
  EXPECT_TRUE(changed());
  dir.write("out.003/00010001.pnt/00000002.flo", "");
  EXPECT_TRUE(changed());
  mkdir((dir / "elsewhere").c_str(), 0755); // beside the outbound, but no zone of it
  EXPECT_FALSE(changed());
  mkdir((dir / "box/2.5020.7.0").c_str(), 0755);
  EXPECT_TRUE(changed());
  dir.write("box/2.5020.7.0/file.zip", "zip");
  EXPECT_TRUE(changed());
}

TEST_F(Watch, AnOutboundMadeAfterTheStartAndATreeMovedInAreWatched) {
  watch.stop();
  rmdir((dir / "out").c_str());
  ASSERT_TRUE(watch.start());
  mkdir((dir / "out").c_str(), 0755); // the tosser makes the outbound on its first export
  EXPECT_TRUE(changed());
  dir.write("out/139c0002.out", "packet");
  EXPECT_TRUE(changed());
  // a zone outbound with a point directory in it, moved in whole
  mkdir((dir / "staging").c_str(), 0755);
  mkdir((dir / "staging/out.004").c_str(), 0755);
  mkdir((dir / "staging/out.004/00010001.pnt").c_str(), 0755);
  std::rename((dir / "staging/out.004").c_str(), (dir / "out.004").c_str());
  EXPECT_TRUE(changed());
  dir.write("out.004/00010001.pnt/00000002.flo", "");
  EXPECT_TRUE(changed());
  // a point directory whose creation the watch never saw (its event read away here, as
  // if the kernel's queue had overflowed) is found by a look over the directories
  mkdir((dir / "out/139c0002.pnt").c_str(), 0755);
  char lost[4096];
  while (read(watch.fd(), lost, sizeof lost) > 0) {
  }
  dir.write("out/139c0002.pnt/00000001.flo", "");
  EXPECT_FALSE(changed());
  watch.rescan_dirs();
  dir.write("out/139c0002.pnt/00000002.flo", "");
  EXPECT_TRUE(changed());
}

} // namespace
