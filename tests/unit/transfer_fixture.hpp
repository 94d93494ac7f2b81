// transfer_fixture.hpp - a logged-in session record for the file handlers
//
// The system is 2:5020/1@fidonet with its outbound at <dir>/outbound (zone 2), inbounds
// <dir>/in and <dir>/in-unsec, temporary pairs in <dir>/tmp-in. The remote is
// 2:5020/2@fidonet, locked, in a secure session whose inbound is <dir>/in. The log goes to
// <dir>/log at level 9. Commands the handlers queue are read back with sent().
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/ftndom.hpp"
#include "config/ftnnode.hpp"
#include "config/readcfg.hpp"
#include "config/settings.hpp"
#include "ftn/ftnaddr.hpp"
#include "inbound/senders.hpp"
#include "protocol/protocol.hpp"
#include "util/tools.hpp"
#include "test_addr.hpp"

class TransferFixture : public ::testing::Test {
protected:
  using sent_list = std::vector<std::pair<int, std::string>>;

  void SetUp() override {
    reset_all();
    char tmpl[] = "/tmp/kestd-transfer-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    for (const char* d : {"outbound", "in", "in-unsec", "tmp-in", "files"})
      std::filesystem::create_directories(dir + "/" + d);
    add_domain("fidonet", dir.c_str(), "outbound", 2, nullptr);
    add_own_address(addr("2:5020/1@fidonet"));
    strnzcpy(inbound, (dir + "/in").c_str(), sizeof(inbound));
    strnzcpy(inbound_nonsecure, (dir + "/in-unsec").c_str(), sizeof(inbound_nonsecure));
    strnzcpy(temp_inbound, (dir + "/tmp-in").c_str(), sizeof(temp_inbound));
    strnzcpy(logpath, (dir + "/log").c_str(), sizeof(logpath));
    loglevel = 9;
    conlog = 0;
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    init_protocol(&st, fds[0], nullptr);
    remote = addr("2:5020/2@fidonet");
    st.remote_akas.push_back(remote);
    st.n_locked_akas = 1;
    st.login_state = login_result::secure;
    st.phase = session_phase::transfer;
    st.inbound_dir = inbound;
    // wherever the tests run, the flushing process takes part
    set_flushing_process(flushing_process::always);
    // the clock of the received files stands still, so no group is due by its age on a
    // slow machine or at the turn of a second; a test that needs it moves its own
    set_receiving_clock([] { return time_t{1800000000}; });
  }

  void TearDown() override {
    set_receiving_clock(nullptr);
    set_flushing_process(flushing_process::on_disk);
    deinit_protocol(&st);
    close(fds[0]);
    close(fds[1]);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    reset_all();
  }

  static void reset_all() {
    readcfg_reset();
    nodes_reset();
    ftndom_reset();
    settings_reset();
  }

  // call - a command handler with a text it may change in place.
  int call(command_handler h, const std::string& text) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    return h(&st, buf.data(), static_cast<int>(text.size()));
  }

  // sent - the command frames queued since the last take(); take() also forgets them.
  sent_list sent() const {
    sent_list out;
    for (const queued_cmd& c : st.writer.queued_frames())
      out.emplace_back(c.bytes[2], std::string(reinterpret_cast<const char*>(c.bytes.data()) + 3,
                                               static_cast<size_t>(c.len) - 3));
    return out;
  }
  sent_list take() {
    sent_list out = sent();
    st.writer.drop_queued();
    return out;
  }

  // put - a file below dir with this content and modification time.
  std::string put(const std::string& rel, const std::string& content, time_t mtime = 1000000000) {
    std::string p = dir + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
    touch(p.c_str(), mtime);
    return p;
  }

  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static bool exists(const std::string& path) { return std::filesystem::exists(path); }

  std::string log() const { return slurp(dir + "/log"); }
  // files - names in a directory below dir, sorted (not the index of senders kept beside
  // the pairs).
  std::vector<std::string> files(const std::string& rel) const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir + "/" + rel))
      if (e.path().filename().string().rfind(SENDERS_FILE, 0) != 0)
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir;
  int fds[2] = {-1, -1};
  session_state st;
  ftnaddress remote{};
};
