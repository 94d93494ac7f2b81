// outlist.cpp - kestd -l: the outbound as a table, read beside a running daemon
//
// One row per node with traffic (address, best mail and file flavour, files, bytes, hold
// time, busy state), and below it an indented line of its link's health when there is
// any: the last call's result, time and message, the failures since the last hold, the
// hold with its start and cause, and "no route" for traffic that no node line, default
// node or nodelist entry lets anyone call. With -v one row per file (flavour, kind,
// action, size, path); with -j the same facts as a JSON array (field names in kestd(8)).
// The scan runs in look-only mode: expired hold files, old busy files and empty file
// boxes stay where they are, and nothing but this listing is written.
//
// The exit status: 0 when every node with traffic is callable, 3 when some traffic has
// no route or, with -w HOURS, a node whose last call failed has callable traffic older
// than HOURS.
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
  time_t oldest = 0; // the oldest callable (not Hold) entry's time; 0: none
};

// The facts of one node's link, as the table and the JSON show them.
struct health {
  link_state link;
  const char* route; // "node", "defnode", "nodelist" or "none"
  const char* problem = nullptr;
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

// route_of - what lets the node be called.
const char* route_of(const node_info* node) {
  if (!node) return "none";
  if (node->nodelist_kind) return "nodelist";
  if (node->hosts_lent) return node->host_list && *node->host_list == "-" ? "none" : "defnode";
  return "node";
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

std::string time_text(time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

bool callable_flavour(char f) { return f && f != 'h' && f != 'H'; }

// judge - the node's health and whether it is a problem for the exit status.
health judge(const node_rows& n, const list_options& opt, time_t now) {
  health h;
  h.link = read_link_state(&n.addr);
  h.route = route_of(n.node);
  bool callable = callable_flavour(n.mail) || callable_flavour(n.files);
  if (!callable) return h;
  if (strcmp(h.route, "none") == 0)
    h.problem = "no route";
  else if (opt.warn_hours > 0 && h.link.last_failed() && n.oldest &&
           now - n.oldest > static_cast<time_t>(opt.warn_hours) * 3600)
    h.problem = "failing";
  return h;
}

// print_health - the indented line below a node's row; nothing when there is nothing to say.
void print_health(FILE* out, const health& h, time_t now) {
  std::string line;
  if (h.link.have_try) {
    line += h.link.last_failed() ? "last call failed " : "last session ok ";
    line += time_text(h.link.when);
    if (h.link.last_failed()) line += " (" + h.link.message + ")";
    line += "; failures " + std::to_string(h.link.bad);
  }
  if (h.link.hold_until > now) {
    if (!line.empty()) line += "; ";
    line += "held since " + time_text(h.link.hold_since) + " until " +
            time_text(h.link.hold_until);
    if (h.link.last_failed()) line += " after: " + h.link.message;
  }
  if (strcmp(h.route, "none") == 0) {
    if (!line.empty()) line += "; ";
    line += "no route: no node line, default node or nodelist entry";
  } else if (h.problem) {
    if (!line.empty()) line += "; ";
    line += "failing";
  }
  if (!line.empty()) fprintf(out, "  %s\n", line.c_str());
}

// json_string - text as a JSON string.
std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string json_flavour(char f) { return f ? json_string(std::string(1, f)) : "null"; }

std::string json_time(time_t t) { return t > 0 ? std::to_string(static_cast<long long>(t)) : "null"; }

// print_json_node - one node's object.
void print_json_node(FILE* out, const std::string& text, const node_rows& n, long files,
                     long long bytes, const health& h, time_t now) {
  const link_state& l = h.link;
  bool held = l.hold_until > now;
  fprintf(out,
          "{\"node\": %s, \"mail\": %s, \"file\": %s, \"files\": %ld, \"bytes\": %lld, "
          "\"oldest\": %s, \"state\": %s, \"route\": %s, \"last_result\": %s, "
          "\"last_time\": %s, \"last_message\": %s, \"sessions\": %u, \"failures\": %u, "
          "\"hold_until\": %s, \"hold_since\": %s, \"hold_cause\": %s, \"problem\": %s}",
          json_string(text).c_str(), json_flavour(n.mail).c_str(), json_flavour(n.files).c_str(),
          files, bytes, json_time(n.oldest).c_str(), json_string(state_name(n.node)).c_str(),
          json_string(h.route).c_str(),
          l.have_try ? (l.last_failed() ? "\"failed\"" : "\"ok\"") : "null",
          json_time(l.have_try ? l.when : 0).c_str(),
          l.have_try ? json_string(l.message).c_str() : "null", l.good, l.bad,
          json_time(held ? l.hold_until : 0).c_str(), json_time(held ? l.hold_since : 0).c_str(),
          held && l.last_failed() ? json_string(l.message).c_str() : "null",
          h.problem ? json_string(h.problem).c_str() : "null");
}

// entry_time - the modification time of a queue entry's file (0 when it is gone).
time_t entry_time(const q_item& e) {
  struct stat st;
  return stat(e.path, &st) == 0 ? st.st_mtime : 0;
}

} // namespace

// list_outbound - the listing of -l on out; the exit status of -l.
int list_outbound(FILE* out, const list_options& opt) {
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
    if (callable_flavour(e->flavour)) {
      time_t t = entry_time(*e);
      if (t && (!n.oldest || t < n.oldest)) n.oldest = t;
    }
    add_entry(n, *e);
  }
  time_t now = time(nullptr);
  if (opt.json) {
    fprintf(out, "[");
  } else if (!opt.verbose) {
    fprintf(out, "%-24s %-4s %-4s %6s %14s %-19s %s\n", "node", "mail", "file", "files", "bytes",
            "hold until", "state");
  } else {
    fprintf(out, "%-24s %-7s %-7s %-12s %14s %s\n", "node", "flavour", "kind", "action", "bytes",
            "path");
  }
  int status = 0;
  bool first = true;
  for (auto& [text, n] : by_node) {
    health h = judge(n, opt, now);
    if (h.problem) status = 3;
    if (opt.verbose && !opt.json) {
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
    if (opt.json) {
      fprintf(out, "%s\n  ", first ? "" : ",");
      print_json_node(out, text, n, files, bytes, h, now);
      first = false;
      continue;
    }
    time_t held_until = n.node && n.node->hold_until > now ? n.node->hold_until : 0;
    fprintf(out, "%-24s %-4c %-4c %6ld %14lld", text.c_str(), n.mail ? n.mail : '-',
            n.files ? n.files : '-', files, bytes);
    print_hold(out, held_until);
    fprintf(out, " %s\n", state_name(n.node));
    print_health(out, h, now);
  }
  if (opt.json) fprintf(out, "%s]\n", first ? "" : "\n");
  fflush(out);
  return status;
}
