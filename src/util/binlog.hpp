// binlog.hpp - binary statistics of finished sessions
//
// BinLogInit BinLogDeInit   start-up and exit hooks (nothing to do)
// BinLogStat                both kinds below, at the end of every session
// TLogStat                  one 28-byte record to the session log (binlog)
// FDLogStat                 one 116-byte record to the history of originated (fdouthist)
//                           or answered (fdinhist) sessions
// binlog_decode             one session log record as numbers (for the statistics tool)
// binlog_read               every whole record of a session log file
//
// Records are packed by hand, unsigned and little-endian; times are UTC seconds plus
// tzoff. Each record goes to its file, opened for appending, in one write, so sessions
// ending at the same time never interleave. Diagnostics (level 1): "unable to open
// binary log file `%s'", "unable to write binary log file `%s'", "failed to write to %s".
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

// An address as the records keep it; the domain is borrowed.
struct binlog_address {
  int zone = 0;
  int net = 0;
  int node = 0;
  int point = 0;
  std::string_view domain;
};

// What the statistics need to know of a session; texts borrowed.
struct binlog_facts {
  bool originated = false;              // this system called
  binlog_address called_node;           // the called node's address, when originated
  std::optional<binlog_address> remote; // the remote's first address; none presented: empty
  time_t started_at = 0;
  unsigned long rx_bytes = 0;
  unsigned long tx_bytes = 0;
  int rx_files = 0;
  int tx_files = 0;
  std::string_view remote_sysname;
  std::string_view remote_location;
};

constexpr size_t BINLOG_RECORD_SIZE = 28;
constexpr size_t HIST_RECORD_SIZE = 116;

// BinLogInit - start-up hook; no effect.
void BinLogInit();
// BinLogDeInit - exit hook; no effect.
void BinLogDeInit();
// BinLogStat - TLogStat, then FDLogStat; result is "OK" or "failed".
void BinLogStat(const char* result, const binlog_facts& facts);
// TLogStat - append one session log record when binlog is set.
void TLogStat(const char* result, const binlog_facts& facts);
// FDLogStat - append one history record when the remote presented an address and the
// history file of the session's direction is set.
void FDLogStat(const binlog_facts& facts);

// Flags of a session log record: this system called, it answered; a failed session
// has both bits (the direction is not kept for it).
constexpr unsigned BL_ORIGINATED = 1;
constexpr unsigned BL_ANSWERED = 2;
constexpr unsigned BL_FAILED = 3;

// A session log record read back.
struct binlog_entry {
  unsigned zone = 0, net = 0, node = 0, point = 0;
  unsigned long start = 0;  // as stored: UTC seconds plus tzoff
  unsigned long length = 0; // seconds
  unsigned long rx_bytes = 0;
  unsigned long tx_bytes = 0;
  unsigned rx_files = 0; // low 8 bits only
  unsigned tx_files = 0;
  unsigned flags = 0;
};

// binlog_decode - the record of BINLOG_RECORD_SIZE bytes at p.
binlog_entry binlog_decode(const unsigned char* p);
// binlog_read - append every whole record of the file to out (a torn last record is left
// out); false when the file cannot be read.
bool binlog_read(const char* path, std::vector<binlog_entry>& out);
