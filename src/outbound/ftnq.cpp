// ftnq.cpp - the outbound queue scan
//
// q_scan          every domain's outbounds (zone directories, point directories), then
//                 the file boxes of every node
// q_scan_addrs    the files and boxes of a session's remote addresses only
// q_add_dir       one outbound directory
// q_add_file      one entry (status files read and checked), or a raised node flavour
// select_next_file, q_get_sizes, q_free, q_not_empty, q_next_node, q_list, q_unrouted
//
// The scan reads directories only; the only files it opens are status files. A
// directory is read whole first and its entries grouped by node (a radix sort, linear),
// so each node costs one lookup however many files it has, and new records are made in
// address order, side by side: a scan is linear in the number of entries and touches
// each node's record once.
//
// Diagnostics: "cannot opendir %s: %s" (1); for status files "Can't open %s: %s",
// "Incorrect status (can't fgets), ignored", "Incorrect status (space first), ignored",
// "Incorrect status, ignored" (1) and "Status is '%s'" (2).
#include "outbound/ftnq.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/ftndom.hpp"
#include "config/ftnnode.hpp"
#include "config/nodelist.hpp"
#include "outbound/bsy.hpp"
#include "outbound/ftnq_int.hpp"
#include "outbound/readflo.hpp"
#include "util/raii.hpp"
#include "util/tools.hpp"

using namespace ftnq_detail;

namespace {

// the addresses of the last summary scan whose traffic nothing routes (no node line, no
// default node, no nodelist entry)
struct unrouted_less {
  bool operator()(const ftnaddress& a, const ftnaddress& b) const {
    return ftnaddress_cmp(&a, &b) < 0;
  }
};
std::set<ftnaddress, unrouted_less> unrouted;

} // namespace

namespace {

// hex_value - the value of n hexadecimal digits, or -1 when one is not a digit
long hex_value(const char* s, size_t n) {
  long v = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!std::isxdigit(c)) return -1;
    v = v * 16 + (std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10);
  }
  return v;
}

// outbound_file_name - 8 hex digits, a dot and 3 characters without another dot
bool outbound_file_name(const char* name) {
  if (std::strlen(name) != 12 || name[8] != '.') return false;
  if (hex_value(name, 8) < 0) return false;
  return std::strchr(name + 9, '.') == nullptr;
}

// zone_suffix - zone of an outbound directory name after the base name: the default
// zone for nothing, the hex number for '.' and hex digits only; -1 for anything else
long zone_suffix(const char* rest, int defzone) {
  if (!*rest) return defzone;
  if (rest[0] != '.' || !rest[1]) return -1;
  size_t n = std::strlen(rest + 1);
  if (n > 8) return -1;
  long z = hex_value(rest + 1, n);
  return z > INT_MAX ? -1 : z;
}


// node_entry - a directory entry named like a node's file
struct node_entry {
  uint32_t value;       // its eight hex digits
  unsigned char d_type; // as readdir told
  char name[13];
};

// group_by_value - a stable sort by value, a byte at a time (linear in the entries; a
// byte that every entry shares costs one counting pass)
void group_by_value(std::vector<node_entry>& v) {
  std::vector<node_entry> sorted(v.size());
  for (int shift = 0; shift < 32; shift += 8) {
    size_t start[257] = {};
    for (const node_entry& e : v) ++start[((e.value >> shift) & 0xff) + 1];
    bool shared = false;
    for (int d = 1; d <= 256 && !shared; ++d) shared = start[d] == v.size();
    if (shared) continue;
    for (int d = 0; d < 256; ++d) start[d + 1] += start[d];
    for (const node_entry& e : v) sorted[start[(e.value >> shift) & 0xff]++] = e;
    v.swap(sorted);
  }
}

// entry_address - the address the number of a file names in a directory of template
// tmpl (point -1 for a node whose points may be there too); false when it names none
// the scan wants
bool entry_address(const ftnaddress* tmpl, uint32_t v, ftnaddress* fa) {
  const bool in_point_dir = tmpl->node != -1 && tmpl->point != 0;
  const bool single = tmpl->node != -1 && tmpl->point != -1;
  *fa = *tmpl;
  if (in_point_dir) {
    if (v > INT_MAX) return false; // no such point
    fa->point = static_cast<int>(v);
  } else {
    fa->net = static_cast<int>(v >> 16);
    fa->node = static_cast<int>(v & 0xffff);
  }
  return !single || ftnaddress_cmp(fa, tmpl) == 0;
}

// node_entries - the entries of a directory named like the files of a node the scan
// wants (see entry_address), one node's side by side in the order they were read, the
// nodes by number
std::vector<node_entry> node_entries(DIR* d, const ftnaddress* tmpl) {
  std::vector<node_entry> v;
  while (const dirent* de = readdir(d)) {
    if (!outbound_file_name(de->d_name)) continue;
    const auto value = static_cast<uint32_t>(hex_value(de->d_name, 8));
    ftnaddress fa;
    if (!entry_address(tmpl, value, &fa)) continue;
    node_entry& e = v.emplace_back();
    e.value = value;
    e.d_type = de->d_type;
    std::memcpy(e.name, de->d_name, sizeof e.name);
  }
  group_by_value(v);
  return v;
}

// complete_address - zone, net, node and point given, and a domain
bool complete_address(const ftnaddress* fa) {
  return fa->domain[0] && fa->zone != -1 && fa->net != -1 && fa->node != -1 && fa->point != -1;
}

// flavour_in - the letter is one of the table's (never the terminator)
bool flavour_in(const char* table, char c) { return c && std::strchr(table, c); }

// traffic_to_call - the extension is a packet or flow file of a flavour that is called
bool traffic_to_call(const char* ext) {
  bool packet = flavour_in(out_flvrs, ext[0]) && o_stricmp(ext + 1, "ut") == 0;
  bool flow = flavour_in(flo_flvrs, ext[0]) && o_stricmp(ext + 1, "lo") == 0;
  return (packet || flow) && ext[0] != 'h' && ext[0] != 'H';
}

// read_status - the three words of a status file: stored name, size, time
bool read_status(const char* path, q_item* e) {
  UniqueFile f(std::fopen(path, "r"));
  if (!f) {
    Log(1, "Can't open %s: %s", path, std::strerror(errno));
    return false;
  }
  char line[MAXPATHLEN_K];
  if (!std::fgets(line, sizeof line, f.get())) {
    Log(1, "Incorrect status (can't fgets), ignored");
    return false;
  }
  if (std::isspace(static_cast<unsigned char>(line[0]))) {
    Log(1, "Incorrect status (space first), ignored");
    return false;
  }
  size_t len = std::strlen(line);
  while (len > 0 && std::isspace(static_cast<unsigned char>(line[len - 1]))) line[--len] = '\0';
  Log(2, "Status is '%s'", line);
  char* w[3];
  if (!parse_args(3, w, line, "Status")) {
    Log(1, "Incorrect status, ignored");
    return false;
  }
  strnzcpy(e->path, w[0], MAX_PATH_CHARS + 1);
  e->size = std::strtol(w[1], nullptr, 10);
  e->time = std::strtol(w[2], nullptr, 10);
  return true;
}

// scan_domains - the outbound directories of every domain
void scan_domains(q_queue* q) {
  for (const domain_info* d = pDomains; d; d = d->next) {
    if (d->alias_of || d->zones.empty()) continue;
    // an outbound below the root has an empty parent; "c:" is a drive, not a directory
    std::string parent(d->outbound_parent.empty() ? "/" : d->outbound_parent.c_str());
    if (parent.back() == ':') parent.push_back('/');
    UniqueDir dir(opendir(parent.c_str()));
    if (!dir) {
      Log(1, "cannot opendir %s: %s", parent.c_str(), std::strerror(errno));
      continue;
    }
    while (const dirent* de = readdir(dir.get())) {
      long zone = outbound_zone(de->d_name, *d);
      if (zone < 0) continue;
      ftnaddress tmpl = ftnaddress_empty();
      strnzcpy(tmpl.domain, d->name, sizeof tmpl.domain);
      tmpl.zone = static_cast<int>(zone);
      add_dir(q, join_path(parent, de->d_name).c_str(), &tmpl);
    }
  }
}

// qn_scan - the file boxes of one node
int qn_scan(node_info* node, void* arg) {
  if (is_defnode(node)) return 0;
  if (!node->out_box && !tfilebox[0] && !bfilebox[0]) return 0; // no box: spare the lookup
  ftnaddress fa = node->addr;
  scan_boxes(static_cast<q_queue*>(arg), &fa, 1);
  return 0;
}

// qn_free - clear one node's scan state
int qn_free(node_info* node, void*) {
  node->hold_until = 0;
  node->busy_state = 0;
  node->mail_flavour = 0;
  node->file_flavour = 0;
  return 0;
}

struct best_node {
  node_info* node = nullptr;
  int flavour = 0;
  time_t now = 0;
};

// qn_not_empty - keep the node when its traffic beats the best so far
int qn_not_empty(node_info* node, void* arg) {
  auto* best = static_cast<best_node*>(arg);
  if (node->busy_state) return 0;
  int fl = better_flavour(node->mail_flavour, node->file_flavour);
  // a nodelist's Down, Pvt and Hold nodes with traffic to call are told once per scan
  if (node->nodelist_kind && flavour_rank(fl) < flavour_rank('H') && nodelist_bars_call(node))
    return 0;
  if (!node->host_list || *node->host_list == "-") return 0;
  if (node->hold_until != 0 && !(node->hold_until < best->now)) return 0;
  if (flavour_rank(fl) < flavour_rank(best->flavour)) {
    best->node = node;
    best->flavour = fl;
  }
  return 0;
}

struct summary_listing {
  FILE* out;
  bool first; // the first line printed is marked with '$'
};

// qn_list - one line of the node summary
int qn_list(node_info* node, void* arg) {
  if (!node->mail_flavour && !node->file_flavour && !node->busy_state) return 0;
  auto* st = static_cast<summary_listing*>(arg);
  char addr[FTNADDR_STR_SIZE];
  ftnaddress_to_str(addr, &node->addr);
  char hold_text[64] = "";
  if (node->hold_until > 0) {
    struct tm tm;
    time_t t = node->hold_until;
    localtime_r(&t, &tm);
    std::strftime(hold_text, sizeof hold_text, " (hold until %Y/%m/%d %H:%M:%S)", &tm);
  }
  const char* busy = node->busy_state == 'c' ? "\tcall" : node->busy_state ? "\tbusy" : "";
  std::fprintf(st->out, "%c %c%c %s%s%s\n", st->first ? '$' : ' ',
               node->mail_flavour ? node->mail_flavour : '-',
               node->file_flavour ? node->file_flavour : '-', addr, hold_text, busy);
  st->first = false;
  return 0;
}

// flo_sizes - bytes of the files a flow file lists (the same files the sender opens)
unsigned long flo_sizes(const char* flo_path) {
  UniqueFile f(std::fopen(flo_path, "r"));
  if (!f) return 0;
  unsigned long total = 0;
  char line[MAXPATHLEN_K];
  while (std::fgets(line, sizeof line, f.get())) {
    if (line[0] == '~' || line[0] == '$') continue;
    size_t len = std::strlen(line);
    while (len > 0 && std::isspace(static_cast<unsigned char>(line[len - 1]))) line[--len] = '\0';
    const char* p = line;
    if (*p == '#' || *p == '^') ++p;
    if (!*p) continue;
    std::optional<std::string> mapped = trans_flo_line(p);
    struct stat st;
    if (stat(mapped ? mapped->c_str() : p, &st) == 0) total += static_cast<unsigned long>(st.st_size);
  }
  return total;
}

// raise_flavour - the summary's part of adding a file: the node's mail or file flavour
void raise_flavour(node_info* node, char flavour, char kind) {
  if (kind == 'm')
    node->mail_flavour = better_flavour(node->mail_flavour, flavour);
  else
    node->file_flavour = better_flavour(node->file_flavour, flavour);
}

// file_size - the size of a file, 0 when it is not there
unsigned long file_size(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 ? static_cast<unsigned long>(st.st_size) : 0;
}

// add_node_files - the entries of one node in an outbound directory (path holds the
// directory and a '/' in its first dir_len characters); a point directory comes after
// the node's own files, so its points follow the node in the table
void add_node_files(q_queue* q, std::string& path, size_t dir_len, const ftnaddress* tmpl,
                    const node_entry* first, const node_entry* last) {
  ftnaddress fa;
  if (!entry_address(tmpl, first->value, &fa)) return;
  auto path_of = [&](const node_entry* e) {
    path.resize(dir_len);
    path += e->name;
    return path.c_str();
  };
  // <net><node>.pnt holds the node's points; the node itself is point 0
  const bool points_here = fa.point == -1;
  if (points_here) fa.point = 0;
  const bool complete = complete_address(tmpl);
  bool has_points = false, looked = false;
  node_info* node = nullptr;
  for (const node_entry* e = first; e != last; ++e) {
    const char* ext = e->name + 9;
    if (points_here && o_stricmp(ext, "pnt") == 0) {
      has_points = true;
      continue;
    }
    if (o_stricmp(ext, "bsy") == 0 || o_stricmp(ext, "csy") == 0) {
      process_bsy(&fa, path_of(e));
      continue;
    }
    if (!looked) {
      node = get_node_info(&fa);
      looked = true;
    }
    if (!node && !complete && !(q && q_look_only)) { // the listing shows it as unrouted
      if (!q && traffic_to_call(ext)) unrouted.insert(fa);
      continue;
    }
    // the summary marks the node found here rather than looking it up once more
    auto add = [&](char flavour, char action, char kind) {
      if (q)
        add_file(q, path_of(e), &fa, flavour, action, kind);
      else if (node)
        raise_flavour(node, flavour, kind);
      else if (flavour != 'h' && flavour != 'H')
        unrouted.insert(fa); // nobody would ever call it: told by the manager
    };
    if (flavour_in(out_flvrs, ext[0]) && o_stricmp(ext + 1, "ut") == 0) {
      add(ext[0], 'd', 'm');
    } else if (o_stricmp(ext, "req") == 0) {
      add('h', 's', 'r');
    } else if (o_stricmp(ext, "hld") == 0) {
      process_hld(&fa, path_of(e));
    } else if (flavour_in(flo_flvrs, ext[0]) && o_stricmp(ext + 1, "lo") == 0) {
      add(ext[0], 'd', 'l');
    } else if (o_stricmp(ext, "stc") == 0) {
      add('h', 0, 's');
    }
  }
  if (!has_points) return;
  fa.point = -1;
  for (const node_entry* e = first; e != last; ++e) {
    if (o_stricmp(e->name + 9, "pnt") != 0) continue;
    path_of(e);
    if (is_directory(e->d_type, path)) add_dir(q, path.c_str(), &fa);
  }
}

} // namespace

// outbound_zone - the base name, then the zone's suffix (none for the default zone).
long outbound_zone(const char* dirname, const domain_info& d) {
  if (o_strnicmp(dirname, d.outbound_name.c_str(), d.outbound_name.size()) != 0) return -1;
  const char* rest = dirname + d.outbound_name.size();
  const int defzone = d.zones[0];
  long zone = zone_suffix(rest, defzone);
  if (zone < 0 || (*rest && zone == defzone)) return -1; // the default zone has no extension
  return zone;
}

// is_directory - d_type when the system tells, else stat.
bool is_directory(unsigned char d_type, const std::string& path) {
  if (d_type == DT_DIR) return true;
  if (d_type != DT_UNKNOWN && d_type != DT_LNK) return false;
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace ftnq_detail {

// join_path - dir and name with one '/' between them
std::string join_path(const std::string& dir, const char* name) {
  std::string p = dir;
  if (p.empty() || (p.back() != '/' && p.back() != '\\')) p += '/';
  p += name;
  return p;
}

// is_defnode - the record of the default node
bool is_defnode(const node_info* node) {
  return o_stricmp(node->addr.domain, "defnode") == 0 && node->addr.zone == 0 &&
         node->addr.net == 0 && node->addr.node == 0 && node->addr.point == 0;
}

// add_file - one entry into a queue, or the node's flavour raised
q_item* add_file(q_queue* q, const char* path, const ftnaddress* addr, char flavour, char action,
                 char kind) {
  if (!q) {
    if (node_info* node = addr ? get_node_info(addr) : nullptr) raise_flavour(node, flavour, kind);
    return nullptr;
  }
  q_item e{};
  e.addr = addr ? *addr : ftnaddress_empty();
  e.flavour = flavour;
  e.action = action;
  e.kind = kind;
  e.sent = 0;
  if (kind == 's') {
    if (!read_status(path, &e)) return nullptr;
  } else {
    strnzcpy(e.path, path, MAX_PATH_CHARS + 1);
  }
  return q->add(e);
}

// add_dir - the files of one outbound directory, node by node
void add_dir(q_queue* q, const char* dir, const ftnaddress* tmpl) {
  std::vector<node_entry> entries;
  {
    UniqueDir d(opendir(dir));
    if (!d) {
      Log(1, "cannot opendir %s: %s", dir, std::strerror(errno));
      return;
    }
    entries = node_entries(d.get(), tmpl);
  }
  // where each node's entries start, and where the last one's end
  std::vector<size_t> starts;
  for (size_t i = 0; i < entries.size(); ++i)
    if (i == 0 || entries[i].value != entries[i - 1].value) starts.push_back(i);
  const size_t nodes = starts.size();
  starts.push_back(entries.size());
  nodes_expect(nodes);
  std::string path = join_path(dir, "");
  const size_t dir_len = path.size();
  // The lookup of a node some nodes ahead is started early, so its index slot is in the
  // cache when its turn comes (the index of a large table does not fit there).
  constexpr size_t AHEAD = 8;
  for (size_t g = 0; g < nodes; ++g) {
    ftnaddress next;
    if (g + AHEAD < nodes) {
      entry_address(tmpl, entries[starts[g + AHEAD]].value, &next);
      if (next.point == -1) next.point = 0;
      nodes_prefetch(&next);
    }
    const node_entry* all = entries.data();
    add_node_files(q, path, dir_len, tmpl, all + starts[g], all + starts[g + 1]);
  }
}

} // namespace ftnq_detail

// q_queue - moving takes the entries along and leaves an empty queue behind
q_queue::q_queue(q_queue&& o) noexcept
    : items_(std::move(o.items_)), head_(std::exchange(o.head_, nullptr)),
      index_(std::move(o.index_)), seq_(std::exchange(o.seq_, 0)) {
  o.clear();
}

// q_queue::operator= - as the move constructor
q_queue& q_queue::operator=(q_queue&& o) noexcept {
  if (this != &o) {
    items_ = std::move(o.items_);
    head_ = std::exchange(o.head_, nullptr);
    index_ = std::move(o.index_);
    seq_ = std::exchange(o.seq_, 0);
    o.clear();
  }
  return *this;
}

// q_queue::addr_less - the order of ftnaddress_cmp
bool q_queue::addr_less::operator()(const ftnaddress& a, const ftnaddress& b) const {
  return ftnaddress_cmp(&a, &b) < 0;
}

// q_queue::add - a copy of proto as the new head
q_item* q_queue::add(const q_item& proto) {
  q_item& e = items_.emplace_back(proto);
  e.next = head_;
  e.prev = nullptr;
  if (head_) head_->prev = &e;
  head_ = &e;
  if (!e.sent) {
    // status entries first, then packets by flavour, then anything by flavour
    const int rank = flavour_rank(e.flavour);
    const int key = e.kind == 's' ? 0 : (e.kind == 'm' && rank < 12) ? 1 + rank : 13 + rank;
    index_[e.addr].keys[key].push_back(slot{++seq_, &e});
  }
  return &e;
}

// q_queue::top - the newest unsent entry of one key, or null
q_queue::slot* q_queue::top(by_key* k, int key) {
  if (!k) return nullptr;
  std::vector<slot>& v = k->keys[key];
  while (!v.empty() && v.back().item->sent) v.pop_back();
  return v.empty() ? nullptr : &v.back();
}

// q_queue::pick - the next entry for one address, marked sent
q_item* q_queue::pick(const ftnaddress& fa) {
  auto own_it = index_.find(fa);
  auto any_it = index_.find(ftnaddress_empty()); // the empty address matches every node
  by_key* own = own_it == index_.end() ? nullptr : &own_it->second;
  by_key* any = any_it == index_.end() || any_it == own_it ? nullptr : &any_it->second;
  for (int key = 0; key < kOrderKeys; ++key) {
    slot* a = top(own, key);
    slot* b = top(any, key);
    if (!a && !b) continue;
    // the newer of the two is the one a walk from the head meets first
    by_key* from = !b || (a && a->seq > b->seq) ? own : any;
    q_item* e = from->keys[key].back().item;
    from->keys[key].pop_back();
    e->sent = 1;
    return e;
  }
  return nullptr;
}

// q_queue::clear - drop every entry
void q_queue::clear() {
  index_.clear();
  items_.clear();
  head_ = nullptr;
  seq_ = 0;
}

// flavour_rank - position of a flavour in prio; 12 for none
int flavour_rank(int flavour) {
  if (!flavour) return 12;
  const char* p = std::strchr(prio, flavour);
  return p ? static_cast<int>(p - prio) : 12;
}

// better_flavour - the better of two flavours; the held one on equal rank
int better_flavour(int held, int candidate) {
  return flavour_rank(candidate) < flavour_rank(held) ? candidate : held;
}

// q_scan - every outbound, then every node's boxes
void q_scan(q_queue& q) {
  nodes_scan_begin();
  scan_domains(&q);
  foreach_node(qn_scan, &q);
  nodes_scan_end();
}

// q_scan - summary form
void q_scan(q_summary_t) {
  nodes_scan_begin();
  scan_domains(nullptr);
  foreach_node(qn_scan, nullptr);
  nodes_scan_end();
}

namespace {

// scan_addrs - the outbound directory of each address, keeping only its own files
void scan_addrs(q_queue* q, const ftnaddress* addrs, int n) {
  for (int i = 0; i < n; ++i) {
    char base[FTNADDR_FILENAME_SIZE];
    ftnaddress_to_filename(base, &addrs[i]);
    if (!base[0]) continue;
    char* slash = std::strrchr(base, '/');
    char* bslash = std::strrchr(base, '\\');
    char* cut = slash > bslash ? slash : bslash;
    if (!cut) continue;
    if (cut == base)
      cut[1] = '\0'; // the root directory itself
    else
      *cut = '\0';
    add_dir(q, base, &addrs[i]);
  }
  scan_boxes(q, addrs, n);
}

} // namespace

// q_scan_addrs - a session's remote addresses only
void q_scan_addrs(q_queue& q, const ftnaddress* addrs, int n) { scan_addrs(&q, addrs, n); }

// q_scan_addrs - summary form
void q_scan_addrs(q_summary_t, const ftnaddress* addrs, int n) { scan_addrs(nullptr, addrs, n); }

// q_add_dir - one outbound directory into a queue
void q_add_dir(q_queue& q, const char* dir, const ftnaddress* tmpl) { add_dir(&q, dir, tmpl); }

// q_add_dir - summary form
void q_add_dir(q_summary_t, const char* dir, const ftnaddress* tmpl) { add_dir(nullptr, dir, tmpl); }

// q_add_file - one entry; null when a status file was not usable
q_item* q_add_file(q_queue& q, const char* path, const ftnaddress* addr, char flavour, char action,
                   char kind) {
  return add_file(&q, path, addr, flavour, action, kind);
}

// q_add_file - summary form
void q_add_file(q_summary_t, const char* path, const ftnaddress* addr, char flavour, char action,
                char kind) {
  add_file(nullptr, path, addr, flavour, action, kind);
}

// select_next_file - the next entry to send, marked sent: the remote's first address is
// served completely before the next
q_item* select_next_file(q_queue& q, const ftnaddress* addrs, int n) {
  for (int i = 0; i < n; ++i)
    if (q_item* e = q.pick(addrs[i])) return e;
  return nullptr;
}

// q_get_sizes - bytes queued: mail packets, and everything else
void q_get_sizes(const q_queue& q, unsigned long* mail_out, unsigned long* files_out) {
  unsigned long mail = 0, files = 0;
  for (const q_item* e = q.head(); e; e = e->next) {
    if (e->kind == 'l')
      files += flo_sizes(e->path);
    else if (e->kind == 's')
      files += static_cast<unsigned long>(e->size);
    else if (e->kind == 'm')
      mail += file_size(e->path);
    else
      files += file_size(e->path);
  }
  *mail_out = mail;
  *files_out = files;
}

// q_free - drop every entry of a list
void q_free(q_queue& q) { q.clear(); }

// q_free - clear the scan state of every node
void q_free(q_summary_t) {
  foreach_node(qn_free, nullptr);
  unrouted.clear();
}

namespace {

// qn_unrouted - a node known without hosts (a passwords line) that has traffic to call
int qn_unrouted(node_info* node, void* arg) {
  int fl = better_flavour(node->mail_flavour, node->file_flavour);
  if (!fl || fl == 'h' || fl == 'H' || !node->hosts_lent || !node->host_list ||
      *node->host_list != "-")
    return 0;
  static_cast<std::vector<ftnaddress>*>(arg)->push_back(node->addr);
  return 0;
}

} // namespace

// q_unrouted - the addresses of the last summary scan with traffic and no route
std::vector<ftnaddress> q_unrouted() {
  std::vector<ftnaddress> out(unrouted.begin(), unrouted.end());
  foreach_node(qn_unrouted, &out);
  return out;
}

// q_not_empty - the node the client manager should call next
node_info* q_not_empty() {
  best_node best;
  best.now = std::time(nullptr);
  foreach_node(qn_not_empty, &best);
  if (!best.node || best.flavour == 'h' || best.flavour == 'H') return nullptr;
  return best.node;
}

// q_next_node - the node to call next, taken out of this scan's summary
node_info* q_next_node() {
  node_info* node = q_not_empty();
  if (node) {
    node->mail_flavour = 0;
    node->file_flavour = 0;
  }
  return node;
}

// q_list - the node summary
void q_list(FILE* out, q_summary_t) {
  summary_listing st{out, true};
  foreach_node(qn_list, &st);
}

// q_list - the entries of a list not yet sent
void q_list(FILE* out, const q_queue& q) {
  for (const q_item* e = q.head(); e; e = e->next) {
    if (e->sent) continue;
    char addr[FTNADDR_STR_SIZE];
    ftnaddress_to_str(addr, &e->addr);
    std::fprintf(out, "%-20s %c%c%c %8lu %s\n", addr, e->flavour, e->action ? e->action : '-',
                 e->kind ? e->kind : '-', static_cast<unsigned long>(e->size), e->path);
  }
}
