// known_keys_test.cpp - the file of keys nodes showed inside TLS: lookup, recording with
// the other lines kept, the file's mode, and the key noted during a call.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "net/known_keys.hpp"
#include "testdir.hpp"

namespace {

const std::string KEY_A(64, 'a');
const std::string KEY_B(64, 'b');

int mode_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

} // namespace

TEST(KnownKeys, LookupTakesWellFormedLinesOnly) {
  TestDir dir;
  std::string path = dir.write("known",
                               "# keys\n"
                               "\n"
                               "2:5020/2@fidonet " + KEY_A + "\n"
                               "2:5020/3@fidonet " + std::string(63, 'c') + "\n" // too short
                               "2:5020/4@fidonet " + KEY_B + " extra\n"
                               "2:5020/5@fidonet " + std::string(64, 'C') + "\n" // upper case
                               "2:5020/6@fidonet " + KEY_B + "\n");
  auto a = known_key_find(path, "2:5020/2@fidonet");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->key, KEY_A);
  EXPECT_EQ(a->line, 3);
  for (const char* none : {"2:5020/3@fidonet", "2:5020/4@fidonet", "2:5020/5@fidonet",
                           "2:5020/7@fidonet", "2:5020/2"})
    EXPECT_FALSE(known_key_find(path, none)) << none;
  EXPECT_EQ(known_key_find(path, "2:5020/6@fidonet")->line, 7);
  EXPECT_FALSE(known_key_find(dir / "missing", "2:5020/2@fidonet"));
}

TEST(KnownKeys, RecordingKeepsEveryLineAndTheFirstKey) {
  TestDir dir;
  std::string path = dir.write("known", "# mine\n2:5020/2@fidonet " + KEY_A); // no newline
  chmod(path.c_str(), 0644);
  ASSERT_EQ(known_key_record(path, "2:5020/3@fidonet", KEY_B), 1);
  EXPECT_EQ(read_file(path),
            "# mine\n2:5020/2@fidonet " + KEY_A + "\n2:5020/3@fidonet " + KEY_B + "\n");
  EXPECT_EQ(mode_of(path), 0600); // a new file, never the old one's mode
  // a key already recorded is not replaced by another
  ASSERT_EQ(known_key_record(path, "2:5020/2@fidonet", KEY_B), 1);
  EXPECT_EQ(known_key_find(path, "2:5020/2@fidonet")->key, KEY_A);
  // a new file
  std::string fresh = dir / "fresh";
  ASSERT_EQ(known_key_record(fresh, "2:5020/2@fidonet", KEY_B), 1);
  EXPECT_EQ(read_file(fresh), "2:5020/2@fidonet " + KEY_B + "\n");
  EXPECT_EQ(mode_of(fresh), 0600);
  EXPECT_EQ(known_key_record(dir / "no/such/dir/known", "2:5020/2@fidonet", KEY_B), 0);
}

TEST(KnownKeys, ANotedKeyIsRecordedOnlyByCommitAndOnce) {
  TestDir dir;
  std::string path = dir / "known";
  known_key_expect(path, "2:5020/2@fidonet", KEY_A);
  EXPECT_FALSE(known_key_find(path, "2:5020/2@fidonet"));
  known_key_commit();
  EXPECT_EQ(known_key_find(path, "2:5020/2@fidonet")->key, KEY_A);
  std::remove(path.c_str());
  known_key_commit(); // nothing noted any more
  EXPECT_FALSE(known_key_find(path, "2:5020/2@fidonet"));
  // a call that forgot its note (a pin, another node) records nothing
  known_key_expect(path, "2:5020/2@fidonet", KEY_A);
  known_key_expect("", "", "");
  known_key_commit();
  EXPECT_FALSE(known_key_find(path, "2:5020/2@fidonet"));
}
