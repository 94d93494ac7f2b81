// logins_test.cpp - the server manager's view of logins: sessions still logging in, failed
// logins counted in their window, and refusal lines at most once a minute per address.
// The clock is the `now' each call is given.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "config/settings.hpp"
#include "process/logins.hpp"
#include "protocol/login_failure.hpp"
#include "protocol/protocol.hpp"

namespace {

class Logins : public ::testing::Test {
protected:
  void SetUp() override {
    settings_reset();
    ASSERT_TRUE(watch.open());
  }
  login_watch watch;
};

} // namespace

TEST_F(Logins, FailuresCountWithinTheirWindowOnly) {
  bad_login_count = 3;
  bad_login_seconds = 100;
  const time_t t0 = 1000000;
  for (pid_t pid : {11, 12, 13}) watch.started(pid, "192.0.2.1", t0, 60);
  watch.started(20, "192.0.2.2", t0, 60);
  watch.reported(-11, t0 + 1);
  watch.reported(-12, t0 + 10);
  watch.reported(-20, t0 + 10);
  watch.reported(-99, t0 + 10); // no such child: nothing to blame
  EXPECT_EQ(watch.failed_logins("192.0.2.1", t0 + 10), 2);
  EXPECT_EQ(watch.failed_logins("192.0.2.2", t0 + 10), 1);
  EXPECT_EQ(watch.failed_logins("192.0.2.3", t0 + 10), 0);
  // a failed child still holds its login slot until it reports that it left
  EXPECT_EQ(watch.logging_in("192.0.2.1", t0 + 10), 3);
  watch.reported(11, t0 + 11);
  EXPECT_EQ(watch.logging_in("192.0.2.1", t0 + 11), 2);
  watch.reported(-13, t0 + 20);
  EXPECT_EQ(watch.failed_logins("192.0.2.1", t0 + 20), 3);
  // the window slides: the oldest failure (t0 + 1) leaves it at t0 + 101
  EXPECT_EQ(watch.failed_logins("192.0.2.1", t0 + 100), 3);
  EXPECT_EQ(watch.failed_logins("192.0.2.1", t0 + 101), 2);
  EXPECT_EQ(watch.failed_logins("192.0.2.1", t0 + 120), 0);
  bad_login_count = 0; // no limit: nothing counted
  watch.started(30, "192.0.2.4", t0, 60);
  watch.reported(-30, t0);
  EXPECT_EQ(watch.failed_logins("192.0.2.4", t0), 0);
}

TEST_F(Logins, AChildReportsItsFailureAndItsEndOnThePipe) {
  const time_t now = time(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    watch.child_side(); // as a session child: only the write end is left
    report_login_failed();
    report_login_done();
    _exit(login_report_fd == -1 ? 0 : 1);
  }
  watch.started(pid, "192.0.2.1", now, 60);
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(watch.failed_logins("192.0.2.1", now), 1);
  EXPECT_EQ(watch.logging_in("192.0.2.1", now), 0);
}

TEST(RefusalLog, OneLineAMinuteForEachAddressWithTheCount) {
  refusal_log log;
  const time_t t0 = 1000000;
  long since = 0;
  EXPECT_TRUE(log.refused("192.0.2.1", t0, &since));
  EXPECT_EQ(since, 1);
  for (int i = 1; i <= 500; ++i) EXPECT_FALSE(log.refused("192.0.2.1", t0 + i % 60, &since));
  EXPECT_TRUE(log.refused("192.0.2.2", t0 + 30, &since)); // another address has its own
  EXPECT_EQ(since, 1);
  EXPECT_FALSE(log.refused("192.0.2.1", t0 + 59, &since));
  EXPECT_TRUE(log.refused("192.0.2.1", t0 + 60, &since));
  EXPECT_EQ(since, 502);
  EXPECT_FALSE(log.refused("192.0.2.2", t0 + 89, &since));
  EXPECT_TRUE(log.refused("192.0.2.2", t0 + 90, &since));
  EXPECT_EQ(since, 2);
}
