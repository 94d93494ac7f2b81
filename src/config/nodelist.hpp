// nodelist.hpp - the networks' nodelists: where to call a node that has no node line
//
// read_nodelist       keyword `nodelist DOMAIN PATH`; PATH may end in ".*": the newest file
//                     of that name with a three-digit day-number extension (nodelist.358)
// nodelist_load       read every configured nodelist (at start, after the configuration);
//                     the ones that could not be read, as "nodelist PATH: reason"
// nodelist_rescan     at each outbound scan: read again a nodelist whose file changed (a new
//                     modification time, or a newer day-number file), and begin a new scan
//                     for the lines logged once per scan
// nodelist_lookup     what the nodelists say about an address: a hash-table hit, no scan
// nodelist_bars_call  a node whose hosts came from a nodelist that must not be called now
//                     (Down, and Pvt without an IBN or IBS flag: "not called", level 3;
//                     Hold: "held", level 4; once per scan)
// nodelist_print      the -vvv lines: entries of each nodelist
// nodelist_reset      forget every nodelist (tests)
//
// The format: text lines, ';' starts a comment, a Ctrl-Z ends the file. An entry is
// keyword,number,system,location,sysop,phone,speed[,flags...]; underscores in the text
// fields stand for blanks. Keywords: Zone (zone N, coordinator N:N/0), Region and Host
// (net N, N/0), Hub, Pvt, Hold, Down or none (node N of the current net). Point lists (Point
// lines, and the points after a Boss line) are not supported: they are passed over.
// IP flags: IBN[:port|:host|:host:port] (plain), IBS in the same forms (inside TLS, port
// 24553 by default), INA:host (the host of every IP flag that names none); with no host
// anywhere, the system name is the host when it looks like a host name or an address.
// Flags keep their order, several hosts become a host list; flags after U are the
// network's user flags and, like every other flag, ignored.
//
// Diagnostics: "%s: %u: %s, line skipped" (2, at most 10 per file), "%s: %u more malformed
// lines skipped" (2), "nodelist %s: %u entries" (3), "nodelist %s: %s" (1, the file cannot
// be read; the nodelist read before stays), "nodelist %s: no file matches" (1). Keyword
// errors are fatal: "%s: %i: the syntax is incorrect", "%s: %i: %s: undefined domain".
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/addr_table.hpp"

#include "ftn/ftnaddr.hpp"

struct keyword_row;
struct node_info;

// The keyword of an entry. Stored in node_info::nodelist_kind, where 0 means that the
// node's hosts did not come from a nodelist.
enum class nl_kind : char {
  zone = 'Z',
  region = 'R',
  host = 'N',
  hub = 'B',
  node = 'n',
  pvt = 'P',
  on_hold = 'H',
  down = 'D',
};

inline constexpr int NODELIST_TLS_PORT = 24553; // IBS without a port
inline constexpr size_t NODELIST_BAD_LINES_SHOWN = 10;
inline constexpr size_t NODELIST_MAX_BYTES = 64u << 20; // a larger file is refused

// nodelist_line - one entry line, parsed. The text fields are views of the line, as
// written (nl_blanks turns their underscores into blanks).
struct nodelist_line {
  nl_kind kind = nl_kind::node;
  int zone = 0, net = 0, node = 0;
  std::string_view system, location, sysop;
  std::string hosts;     // host list of the IBN flags, "" when none
  std::string tls_hosts; // host list of the IBS flags (each with its port), "" when none
};

// nl_blanks - a text field with its underscores as blanks.
std::string nl_blanks(std::string_view field);

// nodelist_parser - lines of one file in order; it knows the current zone and net.
class nodelist_parser {
public:
  explicit nodelist_parser(int default_zone) : zone_(default_zone) {}
  // line - one line without its line end: 1 an entry (out filled), 0 nothing to take
  // (blank, comment, point list), -1 malformed (*reason says why)
  int line(std::string_view text, nodelist_line* out, const char** reason);

private:
  int zone_;
  int net_ = -1;      // no net before the first Zone, Region or Host line
  bool boss_ = false; // inside the points of a Boss line
};

// nodelist_table - the entries of one file that matter for calling (those with hosts,
// and every Pvt, Hold and Down entry), indexed by address.
class nodelist_table {
public:
  struct hit {
    nl_kind kind;
    std::string_view hosts;
    std::string_view tls_hosts;
  };
  // parse - the whole text of a file (up to a Ctrl-Z); malformed lines are logged with
  // name and line number
  void parse(std::string_view text, const char* name, int default_zone);
  // begin, feed, finish - the same, fed in pieces of whole lines; expect - room for a
  // file of that size
  void begin(const char* name, int default_zone);
  void expect(size_t bytes);
  void feed(std::string_view lines);
  void finish();
  std::optional<hit> find(int zone, int net, int node) const;
  size_t entries() const { return entries_; } // entry lines read
  size_t stored() const { return items_.size(); }
  size_t bad_lines() const { return bad_lines_; }

private:
  struct item {
    uint64_t key;
    uint32_t at;        // hosts, then tls hosts, in pool_
    uint32_t hosts_len;
    uint32_t tls_len;
    nl_kind kind;
  };
  // item_traits - a slot is the index of an item + 1 (0 = free); the key is the item's.
  struct item_traits {
    const std::vector<item>* items;
    static bool used(uint32_t s) { return s != 0; }
    bool holds(uint32_t s, uint64_t key) const { return (*items)[s - 1].key == key; }
    static size_t hash(uint64_t key);
    size_t hash_of(uint32_t s) const { return hash((*items)[s - 1].key); }
  };
  item_traits traits() const { return item_traits{&items_}; }
  static uint64_t key_of(int zone, int net, int node);
  bool insert(const nodelist_line& e); // false: the address is there already

  struct reading {
    std::string name;
    nodelist_parser parser{0};
    unsigned line = 0;
    bool ended = false; // a Ctrl-Z was met
    nodelist_line entry; // reused from line to line
  };

  reading reading_;
  std::vector<item> items_;
  addr_table<uint32_t> slots_; // the items by address
  std::string pool_;
  size_t entries_ = 0;
  size_t bad_lines_ = 0;
};

// What a lookup found: the host list to call (IBN hosts), and what IBS gave.
struct nodelist_hit {
  std::string hosts;     // "-" when the entry gives none (Pvt, Hold, Down without flags)
  std::string tls_hosts; // IBS hosts with their ports; TLS preferred when not empty
  char kind;             // nl_kind
};

void read_nodelist(const keyword_row* row, const char* line);
std::vector<std::string> nodelist_load();
void nodelist_rescan();
// nodelist_lookup - the entry of a node (no point) of a configured nodelist that gives a
// way to call it, or a Pvt, Hold or Down entry; nothing otherwise. The first nodelist
// configured for the address's domain that lists it wins.
std::optional<nodelist_hit> nodelist_lookup(const ftnaddress* fa);
int nodelist_bars_call(const node_info* node);
void nodelist_print(FILE* out);
void nodelist_reset();
