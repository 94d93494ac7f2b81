// stat.cpp - kest-stat: per-node figures from the binary session logs
//
// kest-stat [--since WHEN] [--until WHEN] [--format table|csv|json] [--svg FILE] LOG...
// Errors (exit 1): "kest-stat: %s: %s" for a file that cannot be read or written,
// "kest-stat: %s: not a binary session log of kestd (keyword binlog)", "kest-stat:
// --since: %s: not a time (YYYY-MM-DD, or YYYY-MM-DD HH:MM[:SS])" (or --until), the usage
// text for an unknown option. Warned: "kest-stat: %s: No such file or directory, skipped".
#include "stat/stat.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "util/raii.hpp"

namespace {

// Adds up binary session log records per node address and prints one row per node to standard
// output as a table, CSV or JSON, with an optional SVG chart of the traffic per day. The records
// of all the logs share one vector, which is walked once for the figures and again for the chart.
// Both walks pass each record through the same period test, so they cover the same sessions.
// Results are gathered in maps keyed by address, which makes the output order independent of the
// order of the logs. Times are read, grouped by day and printed in UTC.
constexpr unsigned long DAY = 86400;

using addr_key = std::tuple<unsigned, unsigned, unsigned, unsigned>;

// The tuple compares as numbers, field by field, so 2:20/2 sorts before 2:20/10, which a
// comparison of the address texts would reverse.
addr_key key_of(const binlog_entry& e) { return {e.zone, e.net, e.node, e.point}; }

// A bound of 0 means no limit on that side, and both bounds are inclusive. Only the start of a
// session counts: one that begins before until and ends after it is still taken whole.
bool in_period(const binlog_entry& e, const stat_period& p) {
  return (!p.since || e.start >= p.since) && (!p.until || e.start <= p.until);
}

// when - a stored time as "YYYY-MM-DD HH:MM:SS" (sep ' ') or ISO 8601 (sep 'T').
std::string when(unsigned long t, char sep) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  // UTC here has to match timegm in stat_parse_time and the division by DAY in stat_svg; local
  // time would shift printed dates against the day groups.
  gmtime_r(&tt, &tm);
  char buf[32];
  strftime(buf, sizeof buf, sep == 'T' ? "%Y-%m-%dT%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// duration - seconds as H:MM:SS.
std::string duration(unsigned long long s) {
  char buf[40];
  // Hours are not folded into days: 3661 gives 1:01:01 and 90061 gives 25:01:01.
  snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", s / 3600, s / 60 % 60, s % 60);
  return buf;
}

[[noreturn]] void usage(FILE* out, int status) {
  fprintf(out,
          "usage: kest-stat [--since WHEN] [--until WHEN] [--format table|csv|json]\n"
          "                 [--svg FILE] LOG...\n"
          "  LOG              a binary session log of kestd (keyword binlog)\n"
          "  --since WHEN     only sessions that began at or after WHEN\n"
          "  --until WHEN     only sessions that began at or before WHEN\n"
          "                   WHEN: YYYY-MM-DD (a whole day) or YYYY-MM-DD HH:MM[:SS]\n"
          "  --format FORM    table (default), csv or json\n"
          "  --svg FILE       also draw the daily traffic per node into FILE\n");
  // Ending the process here lets callers use this in the middle of parsing without handling a
  // return.
  exit(status);
}

[[noreturn]] void fail(const char* what, const char* why) {
  fprintf(stderr, "kest-stat: %s: %s\n", what, why);
  exit(1);
}

// Colours of the chart's nodes, taken in turn.
const char* const palette[] = {"#4e79a7", "#f28e2b", "#e15759", "#76b7b2", "#59a14f",
                               "#edc948", "#b07aa1", "#ff9da7", "#9c755f", "#bab0ac"};

// xml - text for an SVG document (addresses need nothing, but a file name might).
std::string xml(const std::string& s) {
  std::string out;
  for (char c : s) {
    // Each source character is looked at once, so the ampersands of the inserted entities are not
    // escaped again.
    switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    default: out += c;
    }
  }
  return out;
}

// scaled - a byte count in the unit a reader takes in at a glance.
std::string scaled(unsigned long long n) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n);
  int u = 0;
  // The limit of 4 is the last index of units, so larger counts stay in TiB. 1536 is divided once
  // and prints as 1.5 KiB, while 1023 is never divided and prints as 1023 B.
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  snprintf(buf, sizeof buf, u ? "%.1f %s" : "%.0f %s", v, units[u]);
  return buf;
}

} // namespace

// stat_address - the address as FTN texts write it.
std::string stat_address(unsigned zone, unsigned net, unsigned node, unsigned point) {
  char buf[48];
  // Point 0 is left out of the text: 2:5020/100 with point 0 stays as it is, and with point 7
  // becomes 2:5020/100.7.
  if (point)
    snprintf(buf, sizeof buf, "%u:%u/%u.%u", zone, net, node, point);
  else
    snprintf(buf, sizeof buf, "%u:%u/%u", zone, net, node);
  return buf;
}

// stat_tally - add up the records of the period per node.
std::vector<stat_node> stat_tally(const std::vector<binlog_entry>& records, const stat_period& p) {
  std::map<addr_key, stat_node> by_addr;
  for (const binlog_entry& e : records) {
    if (!in_period(e, p)) continue;
    // One lookup either finds the node or creates it; fresh is true only on creation, so the
    // address and the starting range are set once per node.
    auto [it, fresh] = by_addr.try_emplace(key_of(e));
    stat_node& n = it->second;
    if (fresh) {
      n.zone = e.zone;
      n.net = e.net;
      n.node = e.node;
      n.point = e.point;
      // The range starts at a real session time, because a first of 0 would be smaller than any
      // later start and never be replaced.
      n.first = n.last = e.start;
    }
    // Failure is tested before direction, so a session lands in exactly one of the three counters.
    // Every bit of the BL_FAILED mask must be set. The files, bytes and time of a failed session
    // are still added below.
    if ((e.flags & BL_FAILED) == BL_FAILED)
      ++n.failed;
    else if (e.flags & BL_ORIGINATED)
      ++n.sessions_out;
    else
      ++n.sessions_in;
    n.files_in += e.rx_files;
    n.files_out += e.tx_files;
    n.bytes_in += e.rx_bytes;
    n.bytes_out += e.tx_bytes;
    n.online += e.length;
    if (e.start < n.first) n.first = e.start;
    // This keeps the latest start, not the latest end, so the last session column shows when that
    // session began.
    if (e.start > n.last) n.last = e.start;
  }
  std::vector<stat_node> out;
  out.reserve(by_addr.size());
  for (auto& [k, n] : by_addr) out.push_back(n);
  return out;
}

// stat_table - aligned columns, one node per row.
void stat_table(FILE* out, const std::vector<stat_node>& nodes) {
  fprintf(out, "%-20s %5s %5s %6s %8s %9s %12s %12s %10s  %-19s  %-19s\n", "node", "in", "out",
          "failed", "files in", "files out", "bytes in", "bytes out", "online", "first session",
          "last session");
  for (const stat_node& n : nodes)
    fprintf(out, "%-20s %5lu %5lu %6lu %8lu %9lu %12llu %12llu %10s  %-19s  %-19s\n",
            stat_address(n.zone, n.net, n.node, n.point).c_str(), n.sessions_in, n.sessions_out,
            n.failed, n.files_in, n.files_out, n.bytes_in, n.bytes_out, duration(n.online).c_str(),
            when(n.first, ' ').c_str(), when(n.last, ' ').c_str());
}

// stat_csv - a header line, then one line per node.
void stat_csv(FILE* out, const std::vector<stat_node>& nodes) {
  fprintf(out, "node,sessions_in,sessions_out,failed,files_in,files_out,bytes_in,bytes_out,"
               "online_seconds,first_session,last_session\n");
  for (const stat_node& n : nodes)
    fprintf(out, "%s,%lu,%lu,%lu,%lu,%lu,%llu,%llu,%llu,%s,%s\n",
            stat_address(n.zone, n.net, n.node, n.point).c_str(), n.sessions_in, n.sessions_out,
            n.failed, n.files_in, n.files_out, n.bytes_in, n.bytes_out, n.online,
            when(n.first, 'T').c_str(), when(n.last, 'T').c_str());
}

// stat_json - {"nodes": [...]} with the same fields as the CSV.
void stat_json(FILE* out, const std::vector<stat_node>& nodes) {
  fprintf(out, "{\"nodes\": [");
  // The separator is printed before each object and changes after the first one, so no comma
  // trails the last. With no nodes the result is {"nodes": []}.
  const char* sep = "\n";
  for (const stat_node& n : nodes) {
    fprintf(out,
            "%s  {\"node\": \"%s\", \"sessions_in\": %lu, \"sessions_out\": %lu, \"failed\": %lu, "
            "\"files_in\": %lu, \"files_out\": %lu, \"bytes_in\": %llu, \"bytes_out\": %llu, "
            "\"online_seconds\": %llu, \"first_session\": \"%s\", \"last_session\": \"%s\"}",
            sep, stat_address(n.zone, n.net, n.node, n.point).c_str(), n.sessions_in,
            n.sessions_out, n.failed, n.files_in, n.files_out, n.bytes_in, n.bytes_out, n.online,
            when(n.first, 'T').c_str(), when(n.last, 'T').c_str());
    sep = ",\n";
  }
  fprintf(out, "%s]}\n", nodes.empty() ? "" : "\n");
}

namespace {

// nice_step - a round tick step (1, 2 or 5 times a power of ten) that divides top into
// about four parts.
unsigned long long nice_step(unsigned long long top) {
  unsigned long long rough = top / 4 ? top / 4 : 1, unit = 1;
  while (unit <= rough / 10) unit *= 10;
  for (unsigned long long m : {1ULL, 2ULL, 5ULL, 10ULL})
    if (unit * m >= rough) return unit * m;
  return unit * 10;
}

// One day's bytes of each node, received and sent.
struct day_bytes {
  std::map<addr_key, unsigned long long> way[2]; // 0 received, 1 sent
};

} // namespace

// stat_svg - per day two bars side by side, received and sent, each the nodes' bytes
// stacked in address order; value ticks with gridlines on the left, a date under each
// day that gets a label (with its year at the first one and where a new year begins),
// and a legend of the colours.
void stat_svg(FILE* out, const std::vector<binlog_entry>& records, const stat_period& p) {
  std::map<unsigned long, day_bytes> days;
  std::set<addr_key> keys;
  for (const binlog_entry& e : records) {
    if (!in_period(e, p)) continue;
    day_bytes& d = days[e.start / DAY];
    d.way[0][key_of(e)] += e.rx_bytes;
    d.way[1][key_of(e)] += e.tx_bytes;
    keys.insert(key_of(e));
  }
  std::map<addr_key, const char*> colour;
  size_t i = 0;
  for (const addr_key& k : keys) colour[k] = palette[i++ % (sizeof palette / sizeof *palette)];

  unsigned long first = days.empty() ? 0 : days.begin()->first;
  unsigned long ndays = days.empty() ? 0 : days.rbegin()->first - first + 1;
  unsigned long long top = 1;
  for (const auto& [day, d] : days)
    for (const auto& w : d.way) {
      unsigned long long sum = 0;
      for (const auto& [k, b] : w) sum += b;
      if (sum > top) top = sum;
    }
  const unsigned long long step = nice_step(top);
  const unsigned long long axis_top = (top + step - 1) / step * step;
  const int left = 80, plot_h = 300, head = 40, bar = ndays > 60 ? 4 : 12, gap = 4;
  const int slot = 2 * bar + gap;
  const int plot_w = static_cast<int>(ndays) * slot + gap;
  const int legend_y = head + plot_h + 60;
  const int width = left + (plot_w > 400 ? plot_w : 400) + 20;
  const int height = legend_y + static_cast<int>(keys.size() + 1) * 18 + 20;
  auto y_of = [&](unsigned long long v) {
    return head + plot_h - static_cast<double>(v) * plot_h / static_cast<double>(axis_top);
  };

  fprintf(out, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
               "viewBox=\"0 0 %d %d\" font-family=\"sans-serif\" font-size=\"12\">\n",
          width, height, width, height);
  fprintf(out, "<title>kestd traffic per day and node</title>\n");
  fprintf(out, "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
  fprintf(out, "<text x=\"%d\" y=\"24\" font-size=\"16\">Traffic per day: received (left) and "
               "sent (right, hatched)</text>\n",
          left);
  fprintf(out, "<defs><pattern id=\"sent\" width=\"4\" height=\"4\" patternUnits=\"userSpaceOnUse\">"
               "<path d=\"M0,4 L4,0\" stroke=\"white\" stroke-width=\"1\"/></pattern></defs>\n");
  // value ticks with their gridlines
  for (unsigned long long v = 0; v <= axis_top; v += step) {
    double y = y_of(v);
    fprintf(out, "<g class=\"tick\" data-value=\"%llu\"><line x1=\"%d\" y1=\"%.2f\" x2=\"%d\" "
                 "y2=\"%.2f\" stroke=\"%s\"/><text x=\"%d\" y=\"%.2f\" text-anchor=\"end\">%s"
                 "</text></g>\n",
            v, left, y, left + plot_w, y, v ? "#dddddd" : "black", left - 6, y + 4,
            v ? scaled(v).c_str() : "0");
  }
  fprintf(out, "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"black\"/>\n", left, head,
          left, head + plot_h);
  const unsigned long label_step = ndays > 10 ? (ndays + 9) / 10 : 1;
  for (const auto& [day, d] : days) {
    int x = left + gap + static_cast<int>(day - first) * slot;
    std::string date = when(day * DAY, ' ').substr(0, 10);
    for (int w = 0; w < 2; ++w) {
      double y = head + plot_h;
      fprintf(out, "<g class=\"day\" data-date=\"%s\" data-way=\"%s\">\n", date.c_str(),
              w ? "sent" : "received");
      for (const auto& [k, b] : d.way[w]) {
        double h = static_cast<double>(b) * plot_h / static_cast<double>(axis_top);
        y -= h;
        std::string addr =
            stat_address(std::get<0>(k), std::get<1>(k), std::get<2>(k), std::get<3>(k));
        fprintf(out,
                "<rect x=\"%d\" y=\"%.2f\" width=\"%d\" height=\"%.2f\" fill=\"%s\" "
                "data-node=\"%s\" data-bytes=\"%llu\"><title>%s %s %s: %llu bytes</title></rect>\n",
                x + w * bar, y, bar, h, colour[k], addr.c_str(), b, date.c_str(), addr.c_str(),
                w ? "sent" : "received", b);
        if (w && h > 0)
          fprintf(out, "<rect x=\"%d\" y=\"%.2f\" width=\"%d\" height=\"%.2f\" "
                       "fill=\"url(#sent)\"/>\n",
                  x + bar, y, bar, h);
      }
      fprintf(out, "</g>\n");
    }
  }
  // date labels along the axis: every label_step days and the last day (a stepped one
  // too close to it gives way), each with its year where the reader meets a new one
  std::string last_year;
  for (unsigned long n = 0; n < ndays; ++n) {
    bool last = n + 1 == ndays;
    if (!last && (n % label_step != 0 || (n > 0 && ndays - 1 - n < label_step / 2 + 1)))
      continue;
    int x = left + gap + static_cast<int>(n) * slot;
    std::string date = when((first + n) * DAY, ' ').substr(0, 10);
    std::string year = date.substr(0, 4);
    std::string label = year != last_year ? date : date.substr(5);
    last_year = year;
    fprintf(out,
            "<text class=\"date\" x=\"%d\" y=\"%d\" font-size=\"10\" "
            "transform=\"rotate(45 %d %d)\">%s</text>\n",
            x, head + plot_h + 14, x, head + plot_h + 14, label.c_str());
  }
  int y = legend_y;
  for (const addr_key& k : keys) {
    std::string addr = stat_address(std::get<0>(k), std::get<1>(k), std::get<2>(k), std::get<3>(k));
    fprintf(out, "<rect x=\"%d\" y=\"%d\" width=\"12\" height=\"12\" fill=\"%s\"/>"
                 "<text x=\"%d\" y=\"%d\">%s</text>\n",
            left, y, colour[k], left + 18, y + 10, xml(addr).c_str());
    y += 18;
  }
  fprintf(out, "<rect x=\"%d\" y=\"%d\" width=\"12\" height=\"12\" fill=\"#888888\"/>"
               "<rect x=\"%d\" y=\"%d\" width=\"12\" height=\"12\" fill=\"url(#sent)\"/>"
               "<text x=\"%d\" y=\"%d\">sent (hatched)</text>\n",
          left, y, left, y, left + 18, y + 10);
  fprintf(out, "</svg>\n");
}

// stat_parse_time - a date, or a date and a time of day.
bool stat_parse_time(const char* text, bool end_of_day, unsigned long* out) {
  struct tm tm {};
  int hh = 0, mm = 0, ss = 0;
  char sep = 0;
  int consumed = 0;
  // The %n conversion stores how many characters were read but is not counted in the result, hence
  // the test for 3.
  int n = sscanf(text, "%4d-%2d-%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &consumed);
  if (n != 3 || tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31) return false;
  const char* rest = text + consumed;
  bool has_time = false;
  if (*rest) {
    int used = 0;
    n = sscanf(rest, "%c%2d:%2d%n", &sep, &hh, &mm, &used);
    if (n != 3 || (sep != ' ' && sep != 'T') || hh > 23 || mm > 59) return false;
    rest += used;
    if (*rest == ':') {
      used = 0;
      if (sscanf(rest, ":%2d%n", &ss, &used) != 1 || ss > 60) return false;
      rest += used;
    }
    if (*rest) return false;
    has_time = true;
  }
  // The range checks above work on the calendar values; struct tm wants years since 1900 and
  // months from 0.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  time_t t = timegm(&tm);
  // Dates before 1970 are refused, since the result is unsigned.
  if (t < 0) return false;
  *out = static_cast<unsigned long>(t) + (!has_time && end_of_day ? DAY - 1 : 0);
  return true;
}

namespace {

// read_log - the records of one file: a missing file is skipped with a warning, a file
// that is no session log ends the program (its figures would be nonsense).
void read_log(const char* f, std::vector<binlog_entry>& records) {
  std::vector<binlog_entry> got;
  if (!binlog_read(f, got)) {
    if (errno != ENOENT) fail(f, strerror(errno));
    fprintf(stderr, "kest-stat: %s: %s, skipped\n", f, strerror(errno));
    return;
  }
  struct stat st;
  bool some_bytes = stat(f, &st) == 0 && st.st_size > 0;
  bool sound = !(some_bytes && got.empty()); // bytes, but not one whole record
  for (const binlog_entry& e : got)
    if (e.flags > BL_FAILED) sound = false; // two bits: a text or other file has more
  if (!sound) fail(f, "not a binary session log of kestd (keyword binlog)");
  records.insert(records.end(), got.begin(), got.end());
}

} // namespace

// stat_main - the kest-stat program.
int stat_main(int argc, char** argv) {
  stat_period period;
  std::string format = "table", svg;
  std::vector<const char*> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage(stderr, 1);
      return argv[++i];
    };
    if (a == "--help" || a == "-h") usage(stdout, 0);
    if (a == "--since" || a == "--until") {
      const char* when_text = value();
      if (!stat_parse_time(when_text, a == "--until", a == "--since" ? &period.since
                                                                      : &period.until))
        fail((a + ": " + when_text).c_str(),
             "not a time (YYYY-MM-DD, or YYYY-MM-DD HH:MM[:SS])");
    } else if (a == "--format") {
      format = value();
      if (format != "table" && format != "csv" && format != "json") usage(stderr, 1);
    } else if (a == "--svg") {
      svg = value();
    } else if (a.size() > 1 && a[0] == '-') {
      usage(stderr, 1);
    } else {
      files.push_back(argv[i]);
    }
  }
  if (files.empty()) usage(stderr, 1);

  std::vector<binlog_entry> records;
  for (const char* f : files) read_log(f, records);

  std::vector<stat_node> nodes = stat_tally(records, period);
  if (format == "csv")
    stat_csv(stdout, nodes);
  else if (format == "json")
    stat_json(stdout, nodes);
  else
    stat_table(stdout, nodes);

  if (!svg.empty()) {
    UniqueFile f(fopen(svg.c_str(), "w"));
    if (!f) fail(svg.c_str(), strerror(errno));
    stat_svg(f.get(), records, period);
    if (fflush(f.get()) != 0 || ferror(f.get())) fail(svg.c_str(), strerror(errno));
  }
  if (fflush(stdout) != 0) fail("standard output", strerror(errno));
  return 0;
}
