// nodelist.cpp - reading the networks' nodelists and looking nodes up in them
//
// A nodelist is read a piece at a time and parsed line by line without copying the line.
// Only the entries that matter for calling are kept: those with IP hosts, and every Pvt,
// Hold and Down entry. Each keeps its kind and its two host lists in one shared pool,
// indexed by an open-addressing hash table on zone, net and node, so a lookup is one
// probe sequence and 30,000 entries take about a megabyte and a half.
//
// The first entry of an address in a file wins; a later one is passed over. A nodelist is
// read again when the file it names (or the newest file of a ".*" name) changes; the new
// table replaces the old only when it could be read, and the nodes that took their hosts
// from a nodelist forget them, so that their next lookup asks the new table.
#include "config/nodelist.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <unordered_set>

#include "config/ftndom.hpp"
#include "config/ftnnode.hpp"
#include "config/getw.hpp"
#include "config/readcfg.hpp"
#include "util/raii.hpp"
#include "util/tools.hpp"

namespace {

constexpr size_t HOST_MAX = 63; // what a host list word keeps of a host
constexpr int MIN_FIELDS = 7;   // keyword, number, system, location, sysop, phone, speed

// ieq - a equals the word b of letters, ignoring case (b holds letters only: a byte of a
// folds onto a letter only when it is that letter in either case).
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  return true;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// number_of - a decimal number of at most five digits up to 65535, else -1.
int number_of(std::string_view s) {
  if (!all_digits(s) || s.size() > 5) return -1;
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v <= 65535 ? v : -1;
}

// port_of - a port 1..65535, else 0.
int port_of(std::string_view s) {
  int v = number_of(s);
  return v > 0 ? v : 0;
}

bool is_addr(int family, std::string_view s) {
  char buf[64];
  if (s.empty() || s.size() >= sizeof buf || memchr(s.data(), '\0', s.size())) return false;
  memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  unsigned char out[16];
  return inet_pton(family, buf, out) == 1;
}

// is_host_name - letters, digits, '-' and '.' in labels that are not empty and do not
// begin or end with '-'; a name whose last label is all digits must be an IPv4 address
// (the resolver would read "10.1" as one). need_dot: a single label is not enough.
bool is_host_name(std::string_view s, bool need_dot) {
  if (s.empty() || s.size() > HOST_MAX) return false;
  if (s.find_first_not_of("0123456789.") == std::string_view::npos) return is_addr(AF_INET, s);
  size_t label = 0, dots = 0;
  bool last_all_digits = true;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      if (label == 0 || s[i - 1] == '-') return false;
      if (i < s.size()) {
        ++dots;
        label = 0;
        last_all_digits = true;
      }
      continue;
    }
    char c = s[i];
    bool digit = c >= '0' && c <= '9';
    bool ok = digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok || (label == 0 && c == '-')) return false;
    if (!digit) last_all_digits = false;
    ++label;
  }
  if (last_all_digits) return false;
  return !need_dot || dots > 0;
}

// A host in a line: the text, and whether a host list writes it in brackets (IPv6).
struct host_ref {
  std::string_view text;
  bool v6 = false;
};

// host_of - the host that s names, if it names one.
bool host_of(std::string_view s, bool need_dot, host_ref* out) {
  const bool bracketed = s.size() > 2 && s.front() == '[' && s.back() == ']';
  if (bracketed) s = s.substr(1, s.size() - 2);
  if (bracketed || s.find(':') != std::string_view::npos) {
    *out = {s, true};
    return is_addr(AF_INET6, s);
  }
  *out = {s, false};
  return is_host_name(s, need_dot);
}

// One IP flag: its host (none: the default hosts) and port (0 = none given).
struct ip_flag {
  std::optional<host_ref> host;
  int port;
  bool tls;
};

// flag_target - the value of an IBN or IBS flag: "", "port", "host", "host:port",
// "[v6]" or "[v6]:port". False when it names nothing usable.
bool flag_target(std::string_view v, ip_flag* f) {
  f->host.reset();
  f->port = 0;
  if (v.empty()) return true;
  if (all_digits(v)) return (f->port = port_of(v)) != 0;
  std::string_view host = v;
  std::optional<std::string_view> port;
  if (v.front() == '[') {
    size_t close = v.find(']');
    if (close == std::string_view::npos) return false;
    host = v.substr(0, close + 1);
    std::string_view rest = v.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else if (std::count(v.begin(), v.end(), ':') < 2 || !is_addr(AF_INET6, v)) {
    if (size_t colon = v.find(':'); colon != std::string_view::npos) {
      host = v.substr(0, colon);
      port = v.substr(colon + 1);
    }
  }
  if (port && !(f->port = port_of(*port))) return false;
  host_ref h;
  if (!host_of(host, false, &h)) return false;
  f->host = h;
  return true;
}

// add_word - append host[:port] to a host list unless the list has it already.
void add_word(std::string& list, const host_ref& host, int port) {
  char word[HOST_MAX + 16];
  size_t n = 0;
  if (host.v6) word[n++] = '[';
  memcpy(word + n, host.text.data(), host.text.size());
  n += host.text.size();
  if (host.v6) word[n++] = ']';
  if (port) {
    word[n++] = ':';
    n = static_cast<size_t>(std::to_chars(word + n, word + sizeof word, port).ptr - word);
  }
  const std::string_view w(word, n);
  for (size_t at = 0; at <= list.size();) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    if (std::string_view(list).substr(at, end - at) == w) return;
    at = end + 1;
  }
  if (!list.empty()) list += ',';
  list += w;
}

// Scratch of parse_flags, kept from line to line.
std::vector<ip_flag> scratch_flags;
std::vector<host_ref> scratch_defaults; // INA hosts

// parse_flags - the flags from field 8 on, up to a U flag, into the host lists; false
// when an IP flag names a host or port that cannot be called (the line is bad).
bool parse_flags(std::string_view flags, nodelist_line* out) {
  std::vector<ip_flag>& ip = scratch_flags;
  std::vector<host_ref>& defaults = scratch_defaults;
  ip.clear();
  defaults.clear();
  bool wants_default = false;
  while (!flags.empty()) {
    size_t comma = flags.find(',');
    std::string_view flag = flags.substr(0, comma);
    flags = comma == std::string_view::npos ? std::string_view() : flags.substr(comma + 1);
    if (flag == "U") break;
    if (flag.size() < 3) continue;
    const std::string_view name = flag.substr(0, 3);
    if (flag.size() > 3 && flag[3] != ':') continue;
    const std::string_view value = flag.substr(std::min<size_t>(flag.size(), 4));
    if (ieq(name, "INA")) {
      host_ref h;
      if (host_of(value, false, &h)) defaults.push_back(h);
    } else if (ieq(name, "IBN") || ieq(name, "IBS")) {
      ip_flag f{};
      f.tls = ieq(name, "IBS");
      if (!flag_target(value, &f)) return false;
      wants_default |= !f.host;
      ip.push_back(f);
    }
  }
  if (wants_default && defaults.empty()) {
    host_ref h;
    if (host_of(out->system, true, &h)) defaults.push_back(h);
  }
  for (const ip_flag& f : ip) {
    std::string& list = f.tls ? out->tls_hosts : out->hosts;
    const int port = f.port ? f.port : f.tls ? NODELIST_TLS_PORT : 0;
    if (f.host)
      add_word(list, *f.host, port);
    else
      for (const host_ref& h : defaults) add_word(list, h, port);
  }
  return true;
}

struct keyword_name {
  const char* name;
  nl_kind kind;
};
const keyword_name keywords_of_entries[] = {
    {"Zone", nl_kind::zone}, {"Region", nl_kind::region}, {"Host", nl_kind::host},
    {"Hub", nl_kind::hub},   {"Pvt", nl_kind::pvt},       {"Hold", nl_kind::on_hold},
    {"Down", nl_kind::down}, {"", nl_kind::node},
};

const char* kind_name(nl_kind k) {
  for (const auto& kw : keywords_of_entries)
    if (kw.kind == k) return kw.name;
  return "?";
}

} // namespace

// nl_blanks - underscores stand for blanks.
std::string nl_blanks(std::string_view field) {
  std::string s(field);
  for (char& c : s)
    if (c == '_') c = ' ';
  return s;
}

// nodelist_parser::line - one line of the file.
int nodelist_parser::line(std::string_view text, nodelist_line* out, const char** reason) {
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  if (text.empty() || text.front() == ';') return 0;

  std::string_view field[MIN_FIELDS];
  std::string_view rest = text;
  int n = 0;
  for (; n < MIN_FIELDS && rest.data(); ++n) {
    size_t comma = rest.find(',');
    field[n] = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  const std::string_view keyword = field[0];
  if (ieq(keyword, "Point")) return 0;
  if (ieq(keyword, "Boss")) {
    boss_ = true;
    return 0;
  }
  const keyword_name* kw = nullptr;
  for (const auto& k : keywords_of_entries)
    if (ieq(keyword, k.name)) {
      kw = &k;
      break;
    }
  if (!kw) {
    *reason = "unknown keyword";
    return -1;
  }
  if (n < MIN_FIELDS) {
    *reason = "too few fields";
    return -1;
  }
  const int number = number_of(field[1]);
  if (number < 0 || (kw->kind == nl_kind::zone && number == 0)) {
    *reason = "bad number";
    return -1;
  }

  out->kind = kw->kind;
  out->hosts.clear();
  out->tls_hosts.clear();
  switch (kw->kind) {
  case nl_kind::zone:
    zone_ = net_ = number;
    boss_ = false;
    out->node = 0;
    break;
  case nl_kind::region:
  case nl_kind::host:
    net_ = number;
    boss_ = false;
    out->node = 0;
    break;
  default:
    if (boss_) return 0; // a point of the Boss line's node
    if (net_ < 0) {
      *reason = "no net before this node";
      return -1;
    }
    out->node = number;
    break;
  }
  out->zone = zone_;
  out->net = net_;
  out->system = field[2];
  out->location = field[3];
  out->sysop = field[4];
  if (!parse_flags(rest, out)) {
    *reason = "bad IP flag";
    return -1;
  }
  return 1;
}

// nodelist_table::key_of - zone, net and node in one number.
uint64_t nodelist_table::key_of(int zone, int net, int node) {
  return (static_cast<uint64_t>(zone) << 32) | (static_cast<uint64_t>(net) << 16) |
         static_cast<uint64_t>(node);
}

// nodelist_table::item_traits::hash - a 64-bit mixer's finalizer over the key.
size_t nodelist_table::item_traits::hash(uint64_t key) {
  uint64_t h = (key ^ (key >> 30)) * 0xbf58476d1ce4e5b9ull;
  h = (h ^ (h >> 27)) * 0x94d049bb133111ebull;
  return static_cast<size_t>(h ^ (h >> 31));
}

// nodelist_table::insert - keep an entry, unless its address is there already.
bool nodelist_table::insert(const nodelist_line& e) {
  const uint64_t key = key_of(e.zone, e.net, e.node);
  uint32_t& slot = slots_.place(key, traits());
  if (slot) return false;
  item it{key, static_cast<uint32_t>(pool_.size()), static_cast<uint32_t>(e.hosts.size()),
          static_cast<uint32_t>(e.tls_hosts.size()), e.kind};
  pool_ += e.hosts;
  pool_ += e.tls_hosts;
  items_.push_back(it);
  slot = static_cast<uint32_t>(items_.size());
  slots_.added();
  return true;
}

// nodelist_table::expect - room for the entries of a file of that many bytes (about one
// entry kept in a hundred bytes), so that the table is not grown line by line.
void nodelist_table::expect(size_t bytes) {
  const size_t n = bytes / 100;
  items_.reserve(n);
  pool_.reserve(n * 32);
  slots_.reserve(n > 512 ? n : 512, traits());
}

// nodelist_table::begin - a new file, read by feed and finish.
void nodelist_table::begin(const char* name, int default_zone) {
  reading_ = reading{};
  reading_.name = name;
  reading_.parser = nodelist_parser(default_zone);
}

// nodelist_table::feed - whole lines of the file (the last one may lack its line end only
// at the end of the file); nothing after a Ctrl-Z counts.
void nodelist_table::feed(std::string_view text) {
  if (reading_.ended) return;
  if (size_t eof = text.find('\x1a'); eof != std::string_view::npos) {
    text = text.substr(0, eof);
    reading_.ended = true;
  }
  nodelist_line& e = reading_.entry;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view one = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++reading_.line;
    const char* reason = nullptr;
    int rc = reading_.parser.line(one, &e, &reason);
    if (rc < 0) {
      if (++bad_lines_ <= NODELIST_BAD_LINES_SHOWN)
        Log(2, "%s: %u: %s, line skipped", reading_.name.c_str(), reading_.line, reason);
      continue;
    }
    if (rc == 0) continue;
    ++entries_;
    const bool special = e.kind == nl_kind::pvt || e.kind == nl_kind::on_hold || e.kind == nl_kind::down;
    if (special || !e.hosts.empty() || !e.tls_hosts.empty()) insert(e);
  }
}

// nodelist_table::finish - the count of the complaints not shown, and the slack given back.
void nodelist_table::finish() {
  if (bad_lines_ > NODELIST_BAD_LINES_SHOWN)
    Log(2, "%s: %zu more malformed lines skipped", reading_.name.c_str(),
        bad_lines_ - NODELIST_BAD_LINES_SHOWN);
  reading_ = reading{};
  items_.shrink_to_fit();
  pool_.shrink_to_fit();
}

// nodelist_table::parse - the whole text of a file.
void nodelist_table::parse(std::string_view text, const char* name, int default_zone) {
  begin(name, default_zone);
  feed(text);
  finish();
}

// nodelist_table::find - the entry of an address.
std::optional<nodelist_table::hit> nodelist_table::find(int zone, int net, int node) const {
  if (zone < 0 || net < 0 || node < 0 || zone > 65535 || net > 65535 || node > 65535)
    return std::nullopt;
  const uint32_t* at = slots_.find(key_of(zone, net, node), traits());
  if (!at) return std::nullopt;
  const item& it = items_[*at - 1];
  std::string_view pool(pool_);
  return hit{it.kind, pool.substr(it.at, it.hosts_len), pool.substr(it.at + it.hosts_len, it.tls_len)};
}

namespace {

// What identifies the file a nodelist was read from.
struct file_id {
  std::string path;
  struct timespec mtime;
  off_t size;
  ino_t ino;
  dev_t dev;
  bool operator==(const file_id& o) const {
    return path == o.path && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           size == o.size && ino == o.ino && dev == o.dev;
  }
};

file_id id_of(const std::string& path, const struct stat& st) {
  return {path, st.st_mtim, st.st_size, st.st_ino, st.st_dev};
}

struct nodelist_source {
  std::string domain;    // the configured domain's name
  int zone;              // its default zone: the zone before the first Zone line
  std::string path;      // as configured
  bool newest;           // the path ends in ".*"
  std::optional<file_id> loaded;
  std::optional<file_id> refused; // read and failed: not tried again until it changes
  std::string last_error;         // logged once until the state changes
  nodelist_table table;
};

std::deque<nodelist_source> sources;
std::unordered_set<const node_info*> told; // nodes logged as not called in this scan

// fail - log a reason once, until another one comes or a read succeeds.
void fail(nodelist_source& src, const std::string& what) {
  if (src.last_error == what) return;
  src.last_error = what;
  Log(1, "nodelist %s: %s", src.path.c_str(), what.c_str());
}

bool newer(const struct stat& a, const struct stat& b) {
  if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) return a.st_mtim.tv_sec > b.st_mtim.tv_sec;
  return a.st_mtim.tv_nsec > b.st_mtim.tv_nsec;
}

// current_file - the file the source names now, with its status.
std::optional<std::string> current_file(nodelist_source& src, struct stat* st) {
  if (!src.newest) {
    if (stat(src.path.c_str(), st) != 0) {
      fail(src, strerror(errno));
      return std::nullopt;
    }
    return src.path;
  }
  const std::string pattern = src.path.substr(0, src.path.size() - 2); // without ".*"
  const size_t slash = pattern.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : pattern.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
  UniqueDir d(opendir(dir.c_str()));
  if (!d) {
    fail(src, std::string("cannot opendir ") + dir + ": " + strerror(errno));
    return std::nullopt;
  }
  std::optional<std::string> best;
  std::string best_name;
  while (const dirent* de = readdir(d.get())) {
    std::string_view name(de->d_name);
    if (name.size() != base.size() + 4 || !ieq(name.substr(0, base.size()), base) ||
        name[base.size()] != '.' || !all_digits(name.substr(base.size() + 1)))
      continue;
    std::string full = (slash == std::string::npos ? std::string() : dir) + std::string(name);
    struct stat cand;
    if (stat(full.c_str(), &cand) != 0 || !S_ISREG(cand.st_mode)) continue;
    // the newest file; on equal times the higher day number
    const bool take = !best || newer(cand, *st) ||
                      (!newer(*st, cand) && name.substr(base.size()) > std::string_view(best_name).substr(base.size()));
    if (take) {
      best = full;
      best_name = name;
      *st = cand;
    }
  }
  if (!best) fail(src, "no file matches");
  return best;
}

// read_table - the file into a table, a piece at a time; false with errno set.
bool read_table(const std::string& path, int zone, nodelist_table* table, struct stat* st) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd || fstat(fd.get(), st) != 0) return false;
  if (!S_ISREG(st->st_mode)) {
    errno = EINVAL;
    return false;
  }
  table->begin(path.c_str(), zone);
  table->expect(static_cast<size_t>(st->st_size));
  std::string buf; // the lines of the last piece not yet fed, then the next piece
  size_t total = 0;
  constexpr size_t PIECE = 1 << 16;
  for (;;) {
    const size_t have = buf.size();
    buf.resize(have + PIECE);
    ssize_t n = read(fd.get(), buf.data() + have, PIECE);
    if (n < 0 && errno == EINTR) {
      buf.resize(have);
      continue;
    }
    if (n < 0) return false;
    buf.resize(have + static_cast<size_t>(n));
    if (n == 0) break;
    total += static_cast<size_t>(n);
    if (total > NODELIST_MAX_BYTES) {
      errno = EFBIG;
      return false;
    }
    const size_t last = buf.rfind('\n');
    if (last == std::string::npos) continue;
    table->feed(std::string_view(buf).substr(0, last + 1));
    buf.erase(0, last + 1);
  }
  table->feed(buf);
  table->finish();
  return true;
}

// refresh - read the source's file when it is new to us; true when a new table came.
bool refresh(nodelist_source& src) {
  struct stat st;
  std::optional<std::string> path = current_file(src, &st);
  if (!path) return false;
  file_id now = id_of(*path, st);
  if ((src.loaded && *src.loaded == now) || (src.refused && *src.refused == now)) return false;
  nodelist_table table;
  if (!read_table(*path, src.zone, &table, &st)) {
    src.refused = now;
    fail(src, *path + ": " + strerror(errno));
    return false;
  }
  src.table = std::move(table);
  src.loaded = id_of(*path, st);
  src.refused.reset();
  src.last_error.clear();
  Log(3, "nodelist %s: %zu entries", path->c_str(), src.table.entries());
  return true;
}

// forget_listed - a node that took its hosts from a nodelist, or had none of its own,
// asks again at its next lookup.
int forget_listed(node_info* node, void*) {
  if (node->nodelist_kind || node->hosts_lent) {
    node->host_list.reset();
    node->nodelist_kind = 0;
    node->hosts_lent = false;
  }
  return 0;
}

} // namespace

// read_nodelist - nodelist DOMAIN PATH
void read_nodelist(const keyword_row*, const char* line) {
  auto domain = getword(line, 2);
  auto path = getword(line, 3);
  if (!domain || !path || getword(line, 4)) Log(0, "%s: %i: the syntax is incorrect", cfg_path(), cfg_line());
  domain_info* d = get_domain_info(domain->c_str());
  if (!d) Log(0, "%s: %i: %s: undefined domain", cfg_path(), cfg_line(), domain->c_str());
  while (d->alias_of) d = d->alias_of;
  nodelist_source& src = sources.emplace_back();
  src.domain = d->name;
  src.zone = d->zones.empty() ? 0 : d->zones[0];
  src.path = cut_string(*path, CFG_PATH_CUT);
  src.newest = src.path.size() > 2 && src.path.compare(src.path.size() - 2, 2, ".*") == 0;
}

// nodelist_load - every nodelist, at start; the ones that failed.
std::vector<std::string> nodelist_load() {
  std::vector<std::string> failed;
  for (nodelist_source& src : sources) {
    refresh(src);
    if (!src.last_error.empty()) failed.push_back("nodelist " + src.path + ": " + src.last_error);
  }
  return failed;
}

// nodelist_rescan - the nodelists whose files changed, read again; a new scan begins.
void nodelist_rescan() {
  told.clear();
  bool changed = false;
  for (nodelist_source& src : sources) changed |= refresh(src);
  if (changed) foreach_node(forget_listed, nullptr);
}

// nodelist_lookup - the first configured nodelist of the domain that lists the node.
std::optional<nodelist_hit> nodelist_lookup(const ftnaddress* fa) {
  if (sources.empty() || fa->point != 0) return std::nullopt; // no point lists
  for (const nodelist_source& src : sources) {
    if (o_stricmp(src.domain.c_str(), fa->domain) != 0) continue;
    auto h = src.table.find(fa->zone, fa->net, fa->node);
    if (!h) continue;
    const bool special = h->kind == nl_kind::pvt || h->kind == nl_kind::on_hold || h->kind == nl_kind::down;
    if (h->hosts.empty() && h->tls_hosts.empty() && !special) continue;
    return nodelist_hit{h->hosts.empty() ? "-" : std::string(h->hosts), std::string(h->tls_hosts),
                        static_cast<char>(h->kind)};
  }
  return std::nullopt;
}

// nodelist_bars_call - Down nodes are not called, nor Pvt nodes that publish no IP flag;
// Hold nodes are held.
int nodelist_bars_call(const node_info* node) {
  const auto kind = static_cast<nl_kind>(node->nodelist_kind);
  if (kind != nl_kind::down && kind != nl_kind::pvt && kind != nl_kind::on_hold) return 0;
  // a private node with an IBN or IBS flag is meant to be called at its hosts
  if (kind == nl_kind::pvt && node->host_list && *node->host_list != "-") return 0;
  if (told.insert(node).second) {
    char addr[FTNADDR_STR_SIZE];
    ftnaddress_to_str(addr, &node->addr);
    if (kind == nl_kind::on_hold)
      Log(4, "%s is Hold in the nodelist, held", addr);
    else
      Log(3, "%s is %s in the nodelist, not called", addr, kind_name(kind));
  }
  return 1;
}

// nodelist_print - one line per nodelist for the configuration dump.
void nodelist_print(FILE* out) {
  for (const nodelist_source& src : sources)
    fprintf(out, "nodelist %s %s: %zu entries\n", src.domain.c_str(),
            src.loaded ? src.loaded->path.c_str() : src.path.c_str(), src.table.entries());
}

// nodelist_reset - forget every nodelist.
void nodelist_reset() {
  sources.clear();
  told.clear();
}
