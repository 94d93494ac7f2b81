// outlist.cpp - kestd -l: the outbound as a table, read beside a running daemon
//
// One row per node with traffic (address, best mail and file flavour, files, bytes, hold
// time, busy state); with -v one row per file (flavour, kind, action, size, path). The
// scan runs in look-only mode: expired hold files, old busy files and empty file boxes
// stay where they are, and nothing but this listing is written.
#include "process/outlist.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "config/ftnnode.hpp"
#include "config/settings.hpp"
#include "outbound/ftnq.hpp"
#include "outbound/readflo.hpp"
#include "util/raii.hpp"
#include "util/tools.hpp"

namespace {

// One file waiting for a node.
struct out_file {
  char flavour;
  const char* kind;
  char action;
  long long size; // -1: missing
  std::string path;
};

struct node_rows {
  const node_info* node = nullptr;
  ftnaddress addr{};
  char mail = 0, files = 0; // best flavours
  std::vector<out_file> rows;
};

// rank - place of a flavour in prio; no flavour last.
int rank(char f) {
  const char* p = f ? strchr(prio, f) : nullptr;
  return p ? static_cast<int>(p - prio) : static_cast<int>(sizeof prio);
}

long long size_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

const char* kind_name(char kind) {
  switch (kind) {
  case 'm': return "packet";
  case 'r': return "request";
  case 's': return "status";
  default: return "file";
  }
}

const char* action_name(char action) {
  switch (action) {
  case 'd': return "delete";
  case 't': return "truncate";
  case 's': return "delete-after";
  default: return "keep";
  }
}

// add_entry - the rows of one queue entry: a flow file gives one row per listed file (or a
// poll row when it lists none), every other entry one row.
void add_entry(node_rows& n, const q_item& e) {
  if (e.kind != 'l') {
    long long size = e.kind == 's' ? e.size : size_of(e.path);
    n.rows.push_back({e.flavour, kind_name(e.kind), e.action, size, e.path});
    return;
  }
  UniqueFile flo(fopen(e.path, "r"));
  size_t before = n.rows.size();
  char path[MAXPATHLEN_K];
  char action = 0;
  while (flo && read_flo_line(path, &action, flo.get())) {
    std::optional<std::string> real = trans_flo_line(path);
    std::string p = real ? *real : path;
    n.rows.push_back({e.flavour, "listed", action, size_of(p), p});
  }
  if (n.rows.size() == before) n.rows.push_back({e.flavour, "poll", 0, 0, e.path});
}

void print_hold(FILE* out, time_t until) {
  if (until <= 0) {
    fprintf(out, " %-19s", "-");
    return;
  }
  struct tm tm;
  localtime_r(&until, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  fprintf(out, " %-19s", buf);
}

const char* state_name(const node_info* node) {
  if (!node || !node->busy_state) return "-";
  return node->busy_state == 'c' ? "call" : "busy";
}

} // namespace

// list_outbound - the listing of -l (verbose: one row per file) on out.
void list_outbound(FILE* out, bool verbose) {
  kill_old_bsy = 0;  // an old busy file is left for the daemon to judge
  deleteablebox = 0; // and an empty file box stays
  q_look_only = true;
  q_queue q;
  q_scan(q);
  std::map<std::string, node_rows> by_node; // address text, so the order is stable
  for (const q_item* e = q.head(); e; e = e->next) {
    char text[FTNADDR_STR_SIZE];
    ftnaddress_to_str(text, &e->addr);
    node_rows& n = by_node[text];
    n.addr = e->addr;
    n.node = get_node_info(&e->addr);
    char& best = e->kind == 'm' ? n.mail : n.files;
    if (rank(e->flavour) < rank(best)) best = e->flavour;
    add_entry(n, *e);
  }
  time_t now = time(nullptr);
  if (!verbose) {
    fprintf(out, "%-24s %-4s %-4s %6s %14s %-19s %s\n", "node", "mail", "file", "files", "bytes",
            "hold until", "state");
  } else {
    fprintf(out, "%-24s %-7s %-7s %-12s %14s %s\n", "node", "flavour", "kind", "action", "bytes",
            "path");
  }
  for (auto& [text, n] : by_node) {
    if (verbose) {
      for (const out_file& f : n.rows) {
        char size[24];
        if (f.size < 0)
          strnzcpy(size, "missing", sizeof size);
        else
          snprintf(size, sizeof size, "%lld", f.size);
        fprintf(out, "%-24s %-7c %-7s %-12s %14s %s\n", text.c_str(), f.flavour ? f.flavour : '-',
                f.kind, action_name(f.action), size, f.path.c_str());
      }
      continue;
    }
    long files = 0;
    long long bytes = 0;
    for (const out_file& f : n.rows) {
      if (strcmp(f.kind, "poll") == 0) continue;
      ++files;
      if (f.size > 0) bytes += f.size;
    }
    time_t held_until = n.node && n.node->hold_until > now ? n.node->hold_until : 0;
    fprintf(out, "%-24s %-4c %-4c %6ld %14lld", text.c_str(), n.mail ? n.mail : '-',
            n.files ? n.files : '-', files, bytes);
    print_hold(out, held_until);
    fprintf(out, " %s\n", state_name(n.node));
  }
  fflush(out);
}
