// readcfg.hpp - the configuration file: reader, keyword table and the rule lists
//
// readcfg(path)        read the main file (and everything it includes), then the final
//                      checks; every error is fatal (Log level 0) naming file and line
// readcfg0(path)       read one file
// debug_readcfg()      print what was read (own addresses, domains, node table)
// check_dir_path       strip trailing '/' and '\'
// get_host_and_port    word n of a host list into host (at most 63 characters) and port:
//                      1 found, 0 its port cannot be resolved, -1 no such word
// listen_list          the addresses of the `listen' lines, in order (empty: all addresses)
// readcfg_reset()      forget every table and list the configuration built (tests)
//
// Lists built here: config_list (files read, only with -C), evt_flags (flag and exec),
// rf_rules (ftrans) and skipmask. Each is singly linked from its head in order read;
// records stay at their addresses until readcfg_reset().
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "ftn/ftnaddr.hpp"

constexpr int CFG_HOSTNAME_SIZE = 64; // host buffer of get_host_and_port
constexpr int CFG_LINE_SIZE = 1024;   // longest piece read as one line
constexpr size_t CFG_PATH_CUT = 4094; // characters kept of a path value

// One row of the keyword table.
struct keyword_row;
using keyword_handler = void (*)(const keyword_row* row, const char* line);
struct keyword_row {
  const char* name;
  keyword_handler handler;
  void* target;
  int kind_or_lower;
  int size_or_upper;
};

// The keyword table in its documented order (expanded from the list in settings.hpp),
// ended by a row whose name is null; names are looked up ignoring case.
extern const keyword_row keywords[];

// One configuration file watched by the change check.
struct config_entry {
  std::string path;
  config_entry* next;
  long mtime; // 0 when added; the change check fills and compares it
};
extern config_entry* config_list;

// One flag or exec rule; the entries of one line share the flag path or command.
struct evt_entry {
  evt_entry* next;
  std::shared_ptr<const std::string> flag_path; // flag rules only, else null
  std::shared_ptr<const std::string> command;   // exec rules only, else null
  std::string pattern;                          // lower-cased
  int count;
  int immediate;
};
extern evt_entry* evt_flags;

// One path translation rule of a flow line.
struct rf_rule {
  std::string from;
  std::string to;
  rf_rule* next;
};
extern rf_rule* rf_rules;
rf_rule* rf_rule_add(const char* from, const char* to);

// One pattern of incoming names to skip.
struct skipmask_entry {
  std::string pattern;
  skipmask_entry* next;
};
extern skipmask_entry* skipmask;
void skipmask_add(const char* pattern);

// One skip rule: a file from a session of this kind, matching one of the patterns (pmatch)
// and larger than size bytes (-1: any size), is refused: by M_SKIP (the sender keeps it),
// or, destructive, by M_GOT without keeping it. Rules are tried in the order read, and a
// `skipmask' line is read as the rule `skip all destructive -1 MASK...'.
enum class skip_kind { secure, nonsecure, all };
struct skip_rule {
  skip_kind kind = skip_kind::all;
  bool destructive = false;
  long long size = -1;
  std::vector<std::string> patterns;
  std::string where; // "file: line" of the rule, for the log
};
extern std::vector<skip_rule> skip_rules;

// One address of a `listen' line: the host as written (brackets removed), port 0 for iport.
struct listen_entry {
  std::string host;
  unsigned short port = 0;
};
extern std::vector<listen_entry> listen_list;

void readcfg(const char* path);
void readcfg0(const char* path);
// readcfg_check - readcfg that reports every problem (file and line) on the console alone
// and goes on; the number of problems.
int readcfg_check(const char* path);
void debug_readcfg();
void readcfg_reset();

// cfg_path, cfg_line - the file being read and its last line, for handler messages.
const char* cfg_path();
int cfg_line();

// cfg_whole_number - text is a whole decimal number (an optional sign, digits, nothing
// else) within [lo, hi]: 1 and the value in *out, else 0.
int cfg_whole_number(const char* text, long long lo, long long hi, long long* out);

// cfg_warn_relative - a level-2 warning, with the file and line being read, about a
// relative path when the daemon will detach (-D).
void cfg_warn_relative(const std::string& p);

// cfg_atoi - the decimal number at the start of text (0 when there is none), held
// within the range of int.
int cfg_atoi(const char* text);

char* check_dir_path(char* path);
std::string& check_dir_path(std::string& path);

// default_port: the port of a word without one (0: oport).
int get_host_and_port(int n, char* host, unsigned short* port, const char* host_list,
                      const ftnaddress* fa, int default_port = 0);
