// binlog.cpp - binary session log and history records
//
// Records are built byte by byte in little-endian order, never by writing a struct, so
// the files read the same on every machine. The daemon never reads them back; the
// statistics tool does, through binlog_read.
#include "util/binlog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "config/settings.hpp"
#include "util/raii.hpp"
#include "util/tools.hpp"

namespace {

// Field widths of a history record (text plus at least one NUL).
constexpr size_t HIST_DOMAIN = 16;
constexpr size_t HIST_SYSNAME = 32;
constexpr size_t HIST_LOCATION = 40;

void put16(unsigned char* p, unsigned long v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

void put32(unsigned char* p, unsigned long v) {
  put16(p, v & 0xffff);
  put16(p + 2, (v >> 16) & 0xffff);
}

unsigned long get16(const unsigned char* p) { return p[0] | (static_cast<unsigned long>(p[1]) << 8); }
unsigned long get32(const unsigned char* p) { return get16(p) | (get16(p + 2) << 16); }

// put_address - zone, net, node and point, 16 bits each.
void put_address(unsigned char* p, const binlog_address& a) {
  put16(p, static_cast<unsigned long>(a.zone) & 0xffff);
  put16(p + 2, static_cast<unsigned long>(a.net) & 0xffff);
  put16(p + 4, static_cast<unsigned long>(a.node) & 0xffff);
  put16(p + 6, static_cast<unsigned long>(a.point) & 0xffff);
}

// put_text - at most width - 1 characters, the rest of the field NUL bytes.
void put_text(unsigned char* p, size_t width, std::string_view text) {
  std::memset(p, 0, width);
  size_t n = std::min(text.size(), width - 1);
  // Stop at an embedded NUL as a C string would.
  size_t nul = text.substr(0, n).find('\0');
  if (nul != std::string_view::npos) n = nul;
  std::memcpy(p, text.data(), n);
}

// stamp - a time as stored: seconds plus tzoff, 32 bits.
unsigned long stamp(time_t t) {
  return static_cast<unsigned long>(static_cast<long long>(t) + tzoff) & 0xffffffffUL;
}

// append - the record in one write to path, created when missing; 1 written, 0 could
// not open, -1 open but not (fully) written.
int append(const char* path, const unsigned char* rec, size_t len) {
  UniqueFd fd(open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return 0;
  ssize_t n;
  do {
    n = write(fd.get(), rec, len);
  } while (n < 0 && errno == EINTR);
  if (n != ssize_t(len)) return -1;
  return close(fd.release()) == 0 ? 1 : -1;
}

} // namespace

// BinLogInit - nothing to prepare.
void BinLogInit() {}

// BinLogDeInit - nothing to release.
void BinLogDeInit() {}

// BinLogStat - both kinds of statistics for one session.
void BinLogStat(const char* result, const binlog_facts& facts) {
  TLogStat(result, facts);
  FDLogStat(facts);
}

// TLogStat - the 28-byte session log record.
void TLogStat(const char* result, const binlog_facts& facts) {
  if (!binlogpath[0]) return;

  const binlog_address none;
  const binlog_address* addr = &none;
  unsigned flags = 0;
  if (facts.originated) {
    addr = &facts.called_node;
    flags = BL_ORIGINATED;
  } else if (facts.remote) {
    addr = &*facts.remote;
    flags = BL_ANSWERED;
  }
  if (!result || o_stricmp(result, "OK") != 0) flags |= BL_FAILED;

  time_t now = time(nullptr);
  unsigned char rec[BINLOG_RECORD_SIZE];
  put_address(rec, *addr);
  put32(rec + 8, stamp(facts.started_at));
  put32(rec + 12, static_cast<unsigned long>(now - facts.started_at) & 0xffffffffUL);
  put32(rec + 16, facts.rx_bytes & 0xffffffffUL);
  put32(rec + 20, facts.tx_bytes & 0xffffffffUL);
  rec[24] = static_cast<unsigned char>(facts.rx_files);
  rec[25] = static_cast<unsigned char>(facts.tx_files);
  put16(rec + 26, flags);

  int rc = append(binlogpath, rec, sizeof rec);
  if (rc == 0)
    Log(1, "unable to open binary log file `%s'", binlogpath);
  else if (rc < 0)
    Log(1, "unable to write binary log file `%s'", binlogpath);
}

// FDLogStat - the 116-byte history record of the remote's first address.
void FDLogStat(const binlog_facts& facts) {
  if (!facts.remote) return;
  const char* path = facts.originated ? fdouthist : fdinhist;
  if (!path[0]) return;

  const binlog_address& a = *facts.remote;
  time_t now = time(nullptr);
  unsigned char rec[HIST_RECORD_SIZE];
  put_address(rec, a);
  put_text(rec + 8, HIST_DOMAIN, a.domain);
  put32(rec + 24, stamp(facts.started_at));
  put32(rec + 28, stamp(now));
  put_text(rec + 32, HIST_SYSNAME, facts.remote_sysname);
  put_text(rec + 64, HIST_LOCATION, facts.remote_location);
  put32(rec + 104, facts.rx_bytes & 0xffffffffUL);
  put32(rec + 108, facts.tx_bytes & 0xffffffffUL);
  put32(rec + 112, 0);

  if (append(path, rec, sizeof rec) != 1) Log(1, "failed to write to %s", path);
}

// binlog_decode - one session log record, field by field as TLogStat packs it.
binlog_entry binlog_decode(const unsigned char* p) {
  binlog_entry e;
  e.zone = static_cast<unsigned>(get16(p));
  e.net = static_cast<unsigned>(get16(p + 2));
  e.node = static_cast<unsigned>(get16(p + 4));
  e.point = static_cast<unsigned>(get16(p + 6));
  e.start = get32(p + 8);
  e.length = get32(p + 12);
  e.rx_bytes = get32(p + 16);
  e.tx_bytes = get32(p + 20);
  e.rx_files = p[24];
  e.tx_files = p[25];
  e.flags = static_cast<unsigned>(get16(p + 26));
  return e;
}

// binlog_read - the whole records of a session log file.
bool binlog_read(const char* path, std::vector<binlog_entry>& out) {
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  unsigned char buf[BINLOG_RECORD_SIZE * 256];
  size_t have = 0;
  for (;;) {
    ssize_t n = read(fd.get(), buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    have += static_cast<size_t>(n);
    size_t whole = have - have % BINLOG_RECORD_SIZE;
    for (size_t off = 0; off < whole; off += BINLOG_RECORD_SIZE) out.push_back(binlog_decode(buf + off));
    std::memmove(buf, buf + whole, have - whole);
    have -= whole;
  }
  return true;
}
