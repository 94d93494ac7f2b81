// stat.hpp - kest-stat: per-node figures from the binary session logs
//
// stat_main   the program: options, the files, one report on standard output
// stat_tally  the figures of each node over a period, from decoded records
// stat_table stat_csv stat_json stat_svg   the report forms
//
// Times are shown as the records store them (UTC seconds plus the daemon's tzoff).
// A failed session is stored without its direction, so it counts as failed only.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "util/binlog.hpp"

// One node's figures.
struct stat_node {
  unsigned zone = 0, net = 0, node = 0, point = 0;
  unsigned long sessions_in = 0, sessions_out = 0, failed = 0;
  unsigned long files_in = 0, files_out = 0;
  unsigned long long bytes_in = 0, bytes_out = 0;
  unsigned long long online = 0; // seconds
  unsigned long first = 0, last = 0;
};

// A period: records whose session began in [since, until]; 0 = open.
struct stat_period {
  unsigned long since = 0;
  unsigned long until = 0;
};

// stat_address - "zone:net/node", with ".point" for a point.
std::string stat_address(unsigned zone, unsigned net, unsigned node, unsigned point);

// stat_tally - the figures per node, in address order.
std::vector<stat_node> stat_tally(const std::vector<binlog_entry>& records, const stat_period& p);

void stat_table(FILE* out, const std::vector<stat_node>& nodes);
void stat_csv(FILE* out, const std::vector<stat_node>& nodes);
void stat_json(FILE* out, const std::vector<stat_node>& nodes);
// stat_svg - daily traffic (bytes both ways) per node as a stacked bar chart.
void stat_svg(FILE* out, const std::vector<binlog_entry>& records, const stat_period& p);

// stat_parse_time - "YYYY-MM-DD" or "YYYY-MM-DD HH:MM[:SS]" (or a 'T' between) as
// seconds; end_of_day: a date alone means its last second. False when it is no such text.
bool stat_parse_time(const char* text, bool end_of_day, unsigned long* out);

int stat_main(int argc, char** argv);
