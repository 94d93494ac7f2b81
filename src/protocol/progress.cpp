// progress.cpp - the progress line of transfers and the rate of the sent/received lines
#include "protocol/progress.hpp"

#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr double MIN_INTERVAL = 0.25; // at most four redraws a second per file

struct way_state {
  bool active = false;
  std::string name;
  long size = 0;
  long pos = 0;
  long first_pos = 0;     // where this file stood when it was first seen
  double first_at = 0;    // and when
  double last_at = 0;     // when its position was last given
  double shown_at = 0;    // last redraw of its part; only when drawn is set
  bool drawn = false;
};

way_state ways[2];
size_t last_length = 0; // of the line on the terminal, so a shorter one covers it

// rate_text - bytes per second in a unit a reader takes in at a glance.
std::string rate_text(double rate) {
  const char* units[] = {"B/s", "KiB/s", "MiB/s", "GiB/s"};
  int u = 0;
  while (rate >= 1024 && u < 3) {
    rate /= 1024;
    ++u;
  }
  char buf[32];
  snprintf(buf, sizeof buf, "%.1f %s", rate, units[u]);
  return buf;
}

// left_text - seconds as [H:]MM:SS.
std::string left_text(double seconds) {
  long s = static_cast<long>(seconds + 0.5);
  char buf[32];
  if (s >= 3600)
    snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  return buf;
}

// part - one way's piece of the line, its rate as of its last position.
std::string part(char mark, const way_state& w) {
  char buf[128];
  double pct = w.size > 0 ? static_cast<double>(w.pos) * 100.0 / static_cast<double>(w.size) : 0;
  snprintf(buf, sizeof buf, "%c %-20.20s %3.0f%%", mark, w.name.c_str(), pct);
  std::string out = buf;
  double elapsed = w.last_at - w.first_at;
  long moved = w.pos - w.first_pos;
  if (elapsed > 0 && moved > 0) {
    double rate = static_cast<double>(moved) / elapsed;
    out += " " + rate_text(rate) + " " +
           left_text(static_cast<double>(w.size - w.pos) / rate) + " left";
  }
  return out;
}

} // namespace

// mono_now - CLOCK_MONOTONIC in seconds.
double mono_now() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// transfer_cps - size over the seconds the transfer took.
double transfer_cps(long size, double begun, double now) {
  double elapsed = now - begun;
  if (!(elapsed > 0)) elapsed = 1;
  return static_cast<double>(size) / elapsed;
}

// progress_update - record the position; redraw when this file's part is due.
void progress_update(progress_way way, const char* name, long pos, long size, double now,
                     FILE* out) {
  way_state& w = ways[static_cast<int>(way)];
  if (!w.active || w.name != name || w.size != size || pos < w.pos) {
    w = way_state{};
    w.active = true;
    w.name = name;
    w.size = size;
    w.first_pos = pos;
    w.first_at = now;
  }
  w.pos = pos;
  w.last_at = now;
  if (w.drawn && now - w.shown_at < MIN_INTERVAL) return;
  w.drawn = true;
  w.shown_at = now;
  std::string line;
  for (int i = 0; i < 2; ++i) {
    if (!ways[i].active) continue;
    if (!line.empty()) line += " | ";
    line += part(i == 0 ? '>' : '<', ways[i]);
  }
  size_t length = line.size();
  if (length < last_length) line.append(last_length - length, ' ');
  last_length = length;
  fprintf(out, "%s\r", line.c_str());
  fflush(out);
}

// progress_done - drop the finished file's part.
void progress_done(progress_way way) { ways[static_cast<int>(way)] = way_state{}; }

// progress_reset - both ways forgotten.
void progress_reset() {
  ways[0] = ways[1] = way_state{};
  last_length = 0;
}
