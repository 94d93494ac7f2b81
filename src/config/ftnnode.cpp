// ftnnode.cpp - the node table: node/defnode lines, merging, lookup, listing
//
// Records live in chunks of a fixed number of them (no allocation per record, and
// records made one after another lie side by side); the table order is a vector of
// pointers, so sorting moves pointers and never records.
// Lookups go through a hash index of the addresses (domain names interned without case),
// so a scan that adds thousands of default-node records costs the same per record at any
// size. New records are appended; nNodSorted says whether the table is in address order,
// and a walk in that order (foreach_node, the listing) sorts the records from the first
// one appended out of order on, and merges them into the rest, once.
//
// While a scan runs (nodes_scan_begin .. nodes_scan_end), each host name of the default
// node is resolved once, not once per new node.
//
// Merge rules of add_node: md_mode and ip_check keep the first non-zero value given;
// nr_mode, nd_mode, crypt_mode and tls_mode take the last value given; a non-empty host
// list, password or TLS pin replaces the old one; a flavour other than '-' replaces
// box_flavour; a given box path replaces the old one.
//
// A node known without hosts borrows hosts and modes from the default node at its
// first lookup; the modes its own lines gave, and a non-zero md_mode or ip_check of its
// own, stay (defnode never relaxes a node's own -md or -ip). When a nodelist lists the
// node, the hosts come from the nodelist and the rest from the default node (or the
// settings of a node nobody described, when there is no default node).
#include "config/ftnnode.hpp"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "config/addr_table.hpp"
#include "config/getw.hpp"
#include "config/nodelist.hpp"
#include "config/readcfg.hpp"
#include "net/iptools.hpp"
#include "util/tools.hpp"

int nNod = 0;
int nNodSorted = 1;
int havedefnode = 0;
int nodes_have_akas = 0;

namespace {

// The records, made CHUNK at a time and never moved; nodes holds them in table order.
constexpr size_t CHUNK = 256;
std::vector<std::unique_ptr<node_info[]>> chunks;
size_t records_made = 0;
std::vector<node_info*> nodes;
// nodes[0 .. in_order_upto) is in address order (all of it while nNodSorted is 1).
size_t in_order_upto = 0;
// The default node's record once it was looked up (records never move).
node_info* defnode_rec = nullptr;

// new_record - a record as value-initialised, at a stable address.
node_info* new_record() {
  if (records_made % CHUNK == 0) chunks.push_back(std::make_unique<node_info[]>(CHUNK));
  return &chunks.back()[records_made++ % CHUNK];
}

// Domain names interned without case: equal ids are equal names in o_stricmp's sense.
std::unordered_map<std::string, int> domain_ids;
std::vector<std::string> domain_names; // by id, as first written

// domain_id - the id of a domain name, made on first sight.
int domain_id(const char* domain) {
  // A scan asks for the same domain over and over: the last answer saves the hashing.
  static std::string last_raw;
  static int last_id = -1;
  if (last_id >= 0 && last_raw == domain) return last_id;
  std::string key(domain);
  for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  auto [it, added] = domain_ids.try_emplace(key, static_cast<int>(domain_names.size()));
  if (added) domain_names.emplace_back(domain);
  last_raw = domain;
  last_id = it->second;
  return last_id;
}

// Which of nr/nd/crypt/tls a node's own lines gave, so a default node does not override
// them.
constexpr unsigned GIVEN_NR = 1, GIVEN_ND = 2, GIVEN_CRYPT = 4, GIVEN_TLS = 8, GIVEN_AKAS = 16,
                   GIVEN_RATE = 32, GIVEN_COMPRESS = 64;

// The hash index: every record by its address, the domain as its id (addr_table).
struct addr_key {
  int domain, zone, net, node, point;
  bool operator==(const addr_key&) const = default;
};
struct index_slot {
  addr_key key;
  node_info* rec; // null: a free slot
  unsigned given; // GIVEN_* of the record's own lines
};

// slot_hash - the numbers mixed so that every bit of each reaches the low bits.
size_t slot_hash(const addr_key& k) {
  uint64_t h = static_cast<uint32_t>(k.domain);
  for (int v : {k.zone, k.net, k.node, k.point}) {
    h = (h ^ static_cast<uint32_t>(v)) * 0x9e3779b97f4a7c15ull;
    h ^= h >> 32;
  }
  return static_cast<size_t>(h);
}

// index_traits - a slot is the entry itself.
struct index_traits {
  static bool used(const index_slot& s) { return s.rec != nullptr; }
  static bool holds(const index_slot& s, const addr_key& k) { return s.key == k; }
  static size_t hash(const addr_key& k) { return slot_hash(k); }
  static size_t hash_of(const index_slot& s) { return slot_hash(s.key); }
};
addr_table<index_slot> slots;

addr_key key_of(const ftnaddress* fa) {
  return {domain_id(fa->domain), fa->zone, fa->net, fa->node, fa->point};
}

// find_slot - the index entry of an address, or null.
index_slot* find_slot(const ftnaddress* fa) {
  return slots.find(key_of(fa), index_traits());
}

// find_record - the record of an address, or null.
node_info* find_record(const ftnaddress* fa) {
  index_slot* s = find_slot(fa);
  return s ? s->rec : nullptr;
}

// index_add - a new record into the index, doubling the table when it gets half full.
index_slot& index_add(const addr_key& k, node_info* rec) {
  index_slot& s = slots.place(k, index_traits());
  s = {k, rec, 0};
  slots.added();
  return s;
}

// Walks running (foreach_node): the table is not reordered under them.
int walks_running = 0;

// in_order - the table sorted by address for a walk in address order. The domains are
// ranked once (few of them, compared without case), so sorting compares numbers only;
// only the records from the first one appended out of order on are sorted, then merged
// into the rest. Inside a walk the order stays as it is (records added meanwhile come
// last).
void in_order() {
  if (nNodSorted || walks_running) return;
  std::vector<int> ids(domain_names.size());
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int>(i);
  std::sort(ids.begin(), ids.end(), [](int a, int b) {
    return o_stricmp(domain_names[a].c_str(), domain_names[b].c_str()) < 0;
  });
  std::vector<int> rank(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) rank[ids[i]] = static_cast<int>(i);
  struct sort_key {
    int v[5];
    node_info* rec;
  };
  std::vector<sort_key> keyed;
  keyed.reserve(nodes.size());
  for (node_info* n : nodes) {
    const ftnaddress& a = n->addr;
    keyed.push_back({{rank[domain_id(a.domain)], a.zone, a.net, a.node, a.point}, n});
  }
  auto less = [](const sort_key& a, const sort_key& b) {
    return std::lexicographical_compare(a.v, a.v + 5, b.v, b.v + 5);
  };
  const auto tail = keyed.begin() + static_cast<std::ptrdiff_t>(in_order_upto);
  if (!std::is_sorted(tail, keyed.end(), less)) std::sort(tail, keyed.end(), less);
  std::inplace_merge(keyed.begin(), tail, keyed.end(), less);
  for (size_t i = 0; i < keyed.size(); ++i) nodes[i] = keyed[i].rec;
  nNodSorted = 1;
  in_order_upto = nodes.size();
}

// The default node's host names and whether they resolved, while a scan runs.
bool scan_running = false;
std::unordered_map<std::string, bool> resolved_in_scan;

constexpr const char* FLAVOURS = "IiCcDdOoFfHh";
constexpr int NODE_SLOTS = 6; // address, hosts, password, flavour, out-box, in-box

// resolves - the resolver knows an address for host; asked once per distinct name while a
// scan runs.
bool resolves(const char* host, unsigned short port) {
  if (!scan_running) return !resolve_host(host, port).empty();
  auto [it, added] = resolved_in_scan.try_emplace(host, false);
  if (added) it->second = !resolve_host(host, port).empty();
  return it->second;
}

// borrowed_hosts - the first host of the default node's list that resolves, with its port.
std::string borrowed_hosts(const node_info* def, const ftnaddress* fa) {
  if (!def->host_list || *def->host_list == "-") return "-";
  char host[CFG_HOSTNAME_SIZE];
  unsigned short port = 0;
  for (int n = 1; get_host_and_port(n, host, &port, def->host_list->c_str(), fa) == 1; ++n) {
    if (!host[0] || !strcmp(host, "-") || !resolves(host, port)) continue;
    return hostport_text(host, port);
  }
  return "-";
}

// default_node - the default node's record, null when there is none.
const node_info* default_node() {
  if (!havedefnode) return nullptr;
  if (!defnode_rec) {
    static const ftnaddress def_addr = [] {
      ftnaddress a;
      parse_ftnaddress(DEFNODE_ADDRESS, &a);
      return a;
    }();
    defnode_rec = find_record(&def_addr);
  }
  return defnode_rec;
}

node_info* add_record(const ftnaddress* fa, const char* host_list, const char* password,
                      char flavour, const char* out_box, const char* in_box, int nr, int nd,
                      int crypt, int md, int ip_check, const node_tls& tls,
                      const node_link& link);

// lent_link - the link options a node without its own takes from the default node.
node_link lent_link(const node_info* def) {
  node_link l;
  if (def->akas_given) l.akas = def->present_akas;
  l.rate = def->rate;
  l.nocompress = def->nocompress ? 1 : 0;
  return l;
}

// get_defnode_info - lend the default node's settings to an unlisted or hostless node
// (given: what its own lines gave), with the hosts a nodelist gives for it when listed
// is set.
node_info* get_defnode_info(const ftnaddress* fa, node_info* rec, unsigned given,
                            const std::string* listed) {
  const node_info* def = default_node();
  static const node_info undescribed = [] {
    node_info n{};
    n.box_flavour = 'f';
    return n;
  }();
  if (!def && !listed) return rec;
  if (!def) def = &undescribed;
  std::string hosts = listed ? *listed : borrowed_hosts(def, fa);

  if (!rec)
    return add_record(fa, hosts.c_str(), nullptr, def->box_flavour,
                      def->out_box ? def->out_box->c_str() : nullptr,
                      def->in_box ? def->in_box->c_str() : nullptr, def->nr_mode, def->nd_mode,
                      def->crypt_mode, def->md_mode, def->ip_check,
                      node_tls{def->tls_mode, def->tls_pin}, lent_link(def));
  rec->host_list = hosts;
  if (!(given & GIVEN_NR)) rec->nr_mode = def->nr_mode;
  if (!(given & GIVEN_ND)) rec->nd_mode = def->nd_mode;
  if (!(given & GIVEN_CRYPT)) rec->crypt_mode = def->crypt_mode;
  if (!(given & GIVEN_TLS)) rec->tls_mode = def->tls_mode;
  if (rec->tls_pin.empty()) rec->tls_pin = def->tls_pin;
  if (rec->md_mode == 0) rec->md_mode = def->md_mode;
  if (rec->ip_check == 0) rec->ip_check = def->ip_check;
  if (!(given & GIVEN_AKAS) && def->akas_given) {
    rec->akas_given = true;
    rec->present_akas = def->present_akas;
  }
  if (!(given & GIVEN_RATE)) rec->rate = def->rate;
  if (!(given & GIVEN_COMPRESS)) rec->nocompress = def->nocompress;
  return rec;
}

// add_record - add a record or merge into the existing one; the record.
node_info* add_record(const ftnaddress* fa, const char* host_list, const char* password,
                      char flavour, const char* out_box, const char* in_box, int nr, int nd,
                      int crypt, int md, int ip_check, const node_tls& tls,
                      const node_link& link) {
  const addr_key key = key_of(fa);
  index_slot* slot = slots.find(key, index_traits());
  node_info* n = slot ? slot->rec : nullptr;
  if (!n) {
    n = new_record();
    n->addr = *fa;
    strcpy(n->password, "-");
    n->box_flavour = 'f';
    // Appended; the order is restored once, before the next walk in address order.
    if (nNodSorted && !nodes.empty() && ftnaddress_cmp(&nodes.back()->addr, fa) > 0) {
      nNodSorted = 0;
      in_order_upto = nodes.size();
    }
    nodes.push_back(n);
    slot = &index_add(key, n);
    nNod = static_cast<int>(nodes.size());
  }
  if (n->md_mode == 0) n->md_mode = md;
  if (n->ip_check == 0) n->ip_check = ip_check;
  unsigned& given = slot->given;
  if (nr != -1) {
    n->nr_mode = nr;
    given |= GIVEN_NR;
  }
  if (nd != -1) {
    n->nd_mode = nd;
    given |= GIVEN_ND;
  }
  if (crypt != -1) {
    n->crypt_mode = crypt;
    given |= GIVEN_CRYPT;
  }
  if (tls.mode != -1) {
    n->tls_mode = tls.mode;
    given |= GIVEN_TLS;
  }
  if (!tls.pin.empty()) n->tls_pin = tls.pin;
  if (link.akas) {
    n->akas_given = true;
    n->present_akas = *link.akas;
    given |= GIVEN_AKAS;
    nodes_have_akas = 1;
  }
  if (link.rate != -1) {
    n->rate = link.rate;
    given |= GIVEN_RATE;
  }
  if (link.nocompress != -1) {
    n->nocompress = link.nocompress == 1;
    given |= GIVEN_COMPRESS;
  }
  if (host_list && *host_list) n->host_list = host_list;
  if (password && *password) strnzcpy(n->password, password, sizeof n->password);
  if (flavour != '-') n->box_flavour = flavour;
  if (out_box) n->out_box = out_box;
  if (in_box) n->in_box = in_box;
  return n;
}

} // namespace

// nodes_init - the table starts empty; nothing to prepare.
void nodes_init() {}

// nodes_reset - forget every record.
void nodes_reset() {
  nodes.clear();
  chunks.clear();
  records_made = 0;
  in_order_upto = 0;
  defnode_rec = nullptr;
  slots.clear();
  nodes_scan_end();
  nNod = 0;
  nNodSorted = 1;
  havedefnode = 0;
  nodes_have_akas = 0;
}

// add_node - add a record or merge into the existing one.
int add_node(const ftnaddress* fa, const char* host_list, const char* password, char flavour,
             const char* out_box, const char* in_box, int nr, int nd, int crypt, int md,
             int ip_check, const node_tls& tls, const node_link& link) {
  add_record(fa, host_list, password, flavour, out_box, in_box, nr, nd, crypt, md, ip_check, tls,
             link);
  return 1;
}

// node_pin_normal - 64 hex digits, colons between pairs allowed, any case.
std::string node_pin_normal(const char* text) {
  std::string out;
  for (const char* p = text; *p; ++p) {
    if (*p == ':') continue;
    if (!isxdigit(static_cast<unsigned char>(*p))) return std::string();
    out += static_cast<char>(tolower(static_cast<unsigned char>(*p)));
  }
  return out.size() == 64 ? out : std::string();
}

// node_cmp - order of records by address.
int node_cmp(const node_info* a, const node_info* b) { return ftnaddress_cmp(&a->addr, &b->addr); }

// sort_nodes - sort the table by address.
void sort_nodes() {
  nNodSorted = 0;
  in_order_upto = 0;
  in_order();
}

// nodes_expect - room made at once for records a scan is about to add.
void nodes_expect(size_t lookups) {
  if (!havedefnode) return; // without a default node, an unknown address adds no record
  slots.reserve(lookups, index_traits());
  nodes.reserve(lookups);
}

// nodes_prefetch - the index slot of an address fetched into the cache.
void nodes_prefetch(const ftnaddress* fa) {
  slots.prefetch(key_of(fa), index_traits());
}

// nodes_scan_begin - from now on each host name of the default node is resolved once.
void nodes_scan_begin() {
  resolved_in_scan.clear();
  scan_running = true;
}

// nodes_scan_end - names are resolved at each lookup again.
void nodes_scan_end() {
  resolved_in_scan.clear();
  scan_running = false;
}

// get_node_info - what is known about an address; null when nothing is.
node_info* get_node_info(const ftnaddress* fa) {
  const index_slot* slot = find_slot(fa);
  node_info* rec = slot ? slot->rec : nullptr;
  if (!rec || !rec->host_list) {
    const unsigned given = slot ? slot->given : 0;
    if (auto listed = nodelist_lookup(fa)) {
      // A node that answers inside TLS (IBS) is called that way unless its own line says
      // otherwise.
      const bool tls = !listed->tls_hosts.empty();
      rec = get_defnode_info(fa, rec, given, tls ? &listed->tls_hosts : &listed->hosts);
      if (tls && !(given & GIVEN_TLS)) rec->tls_mode = 1;
      rec->nodelist_kind = listed->kind;
      return rec;
    }
    if (havedefnode) {
      rec = get_defnode_info(fa, rec, given, nullptr);
      if (rec) rec->hosts_lent = true;
      return rec;
    }
  }
  if (rec && !rec->host_list) {
    rec->host_list = "-";
    rec->hosts_lent = true;
  }
  return rec;
}

// foreach_node - every record once, also those added by lookups made during the walk
// (they are appended, and the table is not reordered while a walk runs).
int foreach_node(foreach_node_fn fn, void* arg) {
  in_order();
  ++walks_running;
  int rc = 0;
  for (size_t i = 0; i < nodes.size() && rc == 0; ++i) {
    node_info* n = nodes[i];
    if (!n->host_list) get_node_info(&n->addr);
    rc = fn(n, arg);
  }
  --walks_running;
  return rc;
}

// print_node_info - one line per record; a password is never shown.
void print_node_info(FILE* out) {
  in_order();
  for (const node_info* n : nodes) {
    char addr[FTNADDR_STR_SIZE];
    ftnaddress_to_str(addr, &n->addr);
    std::string link;
    if (n->akas_given) {
      link += " -AKAS ";
      for (size_t i = 0; i < n->present_akas.size(); ++i) {
        char aka[FTNADDR_STR_SIZE];
        if (i) link += ',';
        link += ftnaddress_to_str(aka, &n->present_akas[i]);
      }
    }
    if (n->rate) link += " -RATE " + std::to_string(n->rate);
    if (n->nocompress) link += " -NOCOMPRESS";
    fprintf(out, "%-20.20s %s %s %c %s %s%s%s%s%s%s%s\n", addr,
            n->host_list ? n->host_list->c_str() : "-",
            strcmp(n->password, "-") ? NODE_PASSWORD_MASK : "-", n->box_flavour,
            n->out_box ? n->out_box->c_str() : "-", n->in_box ? n->in_box->c_str() : "-",
            n->nr_mode == 1 ? " -NR" : "", n->nd_mode == 1 ? " -ND" : "",
            n->tls_mode == 1 ? " -TLS" : "", n->tls_pin.empty() ? "" : " -TLS-PIN ",
            n->tls_pin.c_str(), link.c_str());
  }
}

// read_akas_option - the word after -akas: own addresses, separated by commas.
static std::vector<ftnaddress> read_akas_option(const std::optional<std::string>& word) {
  if (!word || word->empty() || (*word)[0] == '-')
    Log(0, "%s: %i: -akas needs a list of addresses", cfg_path(), cfg_line());
  std::vector<ftnaddress> akas;
  size_t from = 0;
  while (from <= word->size()) {
    size_t comma = word->find(',', from);
    if (comma == std::string::npos) comma = word->size();
    std::string one = word->substr(from, comma - from);
    ftnaddress fa;
    if (one.empty() || !parse_ftnaddress(one.c_str(), &fa))
      Log(0, "%s: %i: %s: the address cannot be parsed", cfg_path(), cfg_line(), one.c_str());
    exp_ftnaddress(&fa);
    akas.push_back(fa);
    from = comma + 1;
  }
  return akas;
}

// read_node_info - node addr [hosts [password [flavour [out-box [in-box]]]]] [options]
//                  defnode [hosts [password [flavour [out-box [in-box]]]]] [options]
namespace {

// check_host_list - every word of a node line's host list must be callable: a host that
// cannot be parsed, or a port outside 1..65535, is an error of the line, not a call that
// fails at every rescan.
void check_host_list(const char* list, const ftnaddress* fa) {
  for (int n = 1;; ++n) {
    char host[CFG_HOSTNAME_SIZE];
    unsigned short port = 0;
    int rc = get_host_and_port(n, host, &port, list, fa);
    if (rc == -1) return;
    if (rc == 0)
      Log(0, "%s: %i: %s: error parsing host list (word %i)", cfg_path(), cfg_line(), list, n);
  }
}

} // namespace

void read_node_info(const keyword_row* row, const char* line) {
  const bool defnode = row && row->kind_or_lower == 1;
  std::optional<std::string> slot[NODE_SLOTS];
  std::string raw_address; // as written, for the message
  int nr = -1, nd = -1, crypt = -1, md = 0, ip = 0;
  node_tls tls;
  node_link link;
  int used = 0;
  if (defnode) {
    slot[used++] = DEFNODE_ADDRESS;
    raw_address = DEFNODE_ADDRESS;
    havedefnode = 1;
  }

  for (int i = 2;; ++i) {
    auto w = getword(line, i);
    if (!w) break;
    bool positional = true;
    std::optional<std::string> value = *w;
    if (!w->empty() && (*w)[0] == '-') {
      const char* o = w->c_str();
      if (!strcmp(o, "-")) {
        value.reset(); // holds the slot, value not given
      } else {
        positional = false;
        if (!o_stricmp(o, "-md")) md = 1;
        else if (!o_stricmp(o, "-nomd")) md = -1;
        else if (!o_stricmp(o, "-nr")) nr = 1;
        else if (!o_stricmp(o, "-nd")) nr = nd = 1;
        else if (!o_stricmp(o, "-ip")) ip = 1;
        else if (!o_stricmp(o, "-crypt")) crypt = 1;
        else if (!o_stricmp(o, "-tls")) tls.mode = 1;
        else if (!o_stricmp(o, "-tls-pin")) {
          // the digest is the next word; a pinned node is called inside TLS
          auto pin = getword(line, ++i);
          tls.pin = pin ? node_pin_normal(pin->c_str()) : std::string();
          if (tls.pin.empty())
            Log(0, "%s: %i: -tls-pin needs a SHA-256 digest (64 hex digits)", cfg_path(),
                cfg_line());
          tls.mode = 1;
        } else if (!o_stricmp(o, "-akas")) {
          link.akas = read_akas_option(getword(line, ++i));
        } else if (!o_stricmp(o, "-rate")) {
          auto v = getword(line, ++i);
          long long rate = 0;
          if (!v || !cfg_whole_number(v->c_str(), 0, LONG_MAX, &rate))
            Log(0, "%s: %i: -rate needs a number of bytes a second (0: no limit)", cfg_path(),
                cfg_line());
          link.rate = static_cast<long>(rate);
        } else if (!o_stricmp(o, "-nocompress")) {
          link.nocompress = 1;
        }
        else Log(0, "%s: %i: %s: unknown option for `node' keyword", cfg_path(), cfg_line(), o);
      }
    }
    if (!positional) continue;
    if (used >= NODE_SLOTS)
      Log(0, "%s: %i: too many argumets for `node' keyword", cfg_path(), cfg_line());
    if (used == 0) raw_address = *w;
    slot[used++] = value;
  }

  ftnaddress fa;
  if (!slot[0] || !parse_ftnaddress(slot[0]->c_str(), &fa))
    Log(0, "%s: %i: %s: the address cannot be parsed", cfg_path(), cfg_line(), raw_address.c_str());
  exp_ftnaddress(&fa);

  if (slot[2] && slot[2]->empty()) Log(0, "%s: %i: empty password", cfg_path(), cfg_line());

  char flavour = '-';
  if (slot[3] && *slot[3] != "-") {
    if (slot[3]->empty() || !strchr(FLAVOURS, (*slot[3])[0]))
      Log(0, "%s: %i: %s: incorrect flavour", cfg_path(), cfg_line(), slot[3]->c_str());
    flavour = (*slot[3])[0];
  }
  for (int b = 4; b < NODE_SLOTS; ++b)
    if (slot[b])
      while (!slot[b]->empty() && is_sep(slot[b]->back())) slot[b]->pop_back();

  if (slot[1]) check_host_list(slot[1]->c_str(), &fa);

  auto cstr = [](const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; };
  add_node(&fa, cstr(slot[1]), cstr(slot[2]), flavour, cstr(slot[4]), cstr(slot[5]), nr, nd, crypt,
           md, ip, tls, link);
}
