// outbound_fixture.hpp - a configured system with its outbound in a temporary directory
//
// Domain fidonet (default zone 2) has its outbound at <root>/fido/outbound; the main
// address is 2:5020/1@fidonet. The log goes to <root>/log at level 9.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/ftndom.hpp"
#include "config/ftnnode.hpp"
#include "config/readcfg.hpp"
#include "config/settings.hpp"
#include "ftn/ftnaddr.hpp"
#include "util/tools.hpp"
#include "test_addr.hpp"

class OutboundFixture : public ::testing::Test {
protected:
  std::string root;
  std::string ob; // the default zone's outbound of fidonet

  void SetUp() override {
    reset_all();
    char tmpl[] = "/tmp/kestd-ob-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    ob = root + "/fido/outbound";
    std::filesystem::create_directories(ob);
    add_domain("fidonet", (root + "/fido").c_str(), "outbound", 2, nullptr);
    add_own_address(addr("2:5020/1@fidonet"));
    strnzcpy(logpath, (root + "/log").c_str(), sizeof logpath);
    loglevel = 9;
    conlog = -1;
  }

  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    reset_all();
  }

  static void reset_all() {
    readcfg_reset();
    nodes_reset();
    ftndom_reset();
    settings_reset();
  }

  // addr - a parsed address (fatal to the test when it does not parse)
  // node - a listed node with a host list
  static node_info* node(const char* text, const char* hosts = "localhost") {
    ftnaddress fa = addr(text);
    add_node(&fa, hosts, nullptr, '-', nullptr, nullptr, -1, -1, -1, 0, 0);
    return get_node_info(&fa);
  }

  // base - the outbound base name of an address
  static std::string base(const char* text) {
    ftnaddress fa = addr(text);
    char buf[FTNADDR_FILENAME_SIZE];
    ftnaddress_to_filename(buf, &fa);
    return buf;
  }

  // put - a file with content, its directories made
  static void put(const std::string& path, const std::string& content = "") {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  }

  static time_t mtime(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
  }

  std::string log_text() const { return slurp(root + "/log"); }

  // captured - what fn prints to a stream
  template <class Fn>
  static std::string captured(Fn fn) {
    FILE* f = std::tmpfile();
    fn(f);
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
  }

  // in_child - run fn in a forked child; its result (true = passed) as the exit status.
  // The child leaves with _exit, so no exit clean-up of the test process runs there.
  template <class Fn>
  static bool in_child(Fn fn) {
    pid_t pid = fork();
    if (pid == 0) _exit(fn() ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
};
