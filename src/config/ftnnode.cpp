// ftnnode.cpp - the node table: node/defnode lines, merging, lookup, listing
//
// Records are owned through unique_ptr, so sorting moves pointers and never records.
// The table is kept in address order, and nNodSorted says so (the branches for a table out
// of order sort it at the next lookup). A new record goes into a short sorted tail, merged
// into the main part when it has grown (or before the table is walked in order), so a scan
// adding thousands of records never shifts the whole table for each.
//
// Merge rules of add_node: md_mode and ip_check keep the first non-zero value given;
// nr_mode, nd_mode and crypt_mode take the last value given; a non-empty host list or
// password replaces the old one; a flavour other than '-' replaces box_flavour; a given
// box path replaces the old one.
//
// A node known without hosts borrows hosts and modes from the default node at its
// first lookup; the modes its own lines gave, and a non-zero md_mode or ip_check of its
// own, stay (defnode never relaxes a node's own -md or -ip). When a nodelist lists the
// node, the hosts come from the nodelist and the rest from the default node (or the
// settings of a node nobody described, when there is no default node).
#include "config/ftnnode.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/getw.hpp"
#include "config/nodelist.hpp"
#include "config/readcfg.hpp"
#include "net/iptools.hpp"
#include "util/tools.hpp"

int nNod = 0;
int nNodSorted = 1;
int havedefnode = 0;

namespace {

std::vector<std::unique_ptr<node_info>> nodes;
size_t sorted_count = 0;                 // records of the main part, in address order
constexpr size_t UNSORTED_TAIL_MAX = 256; // records of the tail (in order too), at most

// by_address - the table's order.
bool by_address(const std::unique_ptr<node_info>& a, const std::unique_ptr<node_info>& b) {
  return ftnaddress_cmp(&a->addr, &b->addr) < 0;
}

using node_iter = std::vector<std::unique_ptr<node_info>>::iterator;

// place_of - where an address is, or would go, in a sorted range.
node_iter place_of(node_iter begin, node_iter end, const ftnaddress* fa) {
  return std::lower_bound(begin, end, fa,
                          [](const std::unique_ptr<node_info>& n, const ftnaddress* key) {
                            return ftnaddress_cmp(&n->addr, key) < 0;
                          });
}

// merge_tail - the records added since the last merge into their places.
void merge_tail() {
  auto mid = nodes.begin() + static_cast<long>(sorted_count);
  std::inplace_merge(nodes.begin(), mid, nodes.end(), by_address);
  sorted_count = nodes.size();
}

// find_in_order - the record of an address in the sorted table, main part or tail.
node_info* find_in_order(const ftnaddress* fa) {
  auto mid = nodes.begin() + static_cast<long>(sorted_count);
  for (auto [begin, end] : {std::pair{nodes.begin(), mid}, std::pair{mid, nodes.end()}}) {
    auto it = place_of(begin, end, fa);
    if (it != end && !ftnaddress_cmp(&(*it)->addr, fa)) return it->get();
  }
  return nullptr;
}

// in_order - the whole table sorted, for a walk in address order.
void in_order() {
  if (!nNodSorted)
    sort_nodes();
  else if (sorted_count < nodes.size())
    merge_tail();
}

// Which of nr/nd/crypt a node's own lines gave, so a default node does not override them.
constexpr unsigned GIVEN_NR = 1, GIVEN_ND = 2, GIVEN_CRYPT = 4;
std::unordered_map<const node_info*, unsigned> given_modes;

constexpr const char* FLAVOURS = "IiCcDdOoFfHh";
constexpr int NODE_SLOTS = 6; // address, hosts, password, flavour, out-box, in-box

bool is_sep(char c) { return c == '/' || c == '\\'; }

// find_linear - the record of an address, by walking the table.
node_info* find_linear(const ftnaddress* fa) {
  for (auto& n : nodes)
    if (!ftnaddress_cmp(&n->addr, fa)) return n.get();
  return nullptr;
}

// find_sorted - the record of an address, by binary search of the sorted table.
node_info* find_sorted(const ftnaddress* fa) { return find_in_order(fa); }

// borrowed_hosts - the first host of the default node's list that resolves, with its port.
std::string borrowed_hosts(const node_info* def, const ftnaddress* fa) {
  if (!def->host_list || *def->host_list == "-") return "-";
  char host[CFG_HOSTNAME_SIZE];
  unsigned short port = 0;
  for (int n = 1; get_host_and_port(n, host, &port, def->host_list->c_str(), fa) == 1; ++n) {
    if (!host[0] || !strcmp(host, "-") || resolve_host(host, port).empty()) continue;
    return hostport_text(host, port);
  }
  return "-";
}

// get_defnode_info - lend the default node's settings to an unlisted or hostless node,
// with the hosts a nodelist gives for it when listed is set.
node_info* get_defnode_info(const ftnaddress* fa, node_info* rec, const std::string* listed) {
  ftnaddress def_addr;
  parse_ftnaddress(DEFNODE_ADDRESS, &def_addr);
  const node_info* def = havedefnode ? find_sorted(&def_addr) : nullptr;
  static const node_info undescribed = [] {
    node_info n{};
    n.box_flavour = 'f';
    return n;
  }();
  if (!def && !listed) return rec;
  if (!def) def = &undescribed;
  std::string hosts = listed ? *listed : borrowed_hosts(def, fa);

  if (!rec) {
    add_node(fa, hosts.c_str(), nullptr, def->box_flavour,
             def->out_box ? def->out_box->c_str() : nullptr,
             def->in_box ? def->in_box->c_str() : nullptr, def->nr_mode, def->nd_mode,
             def->crypt_mode, def->md_mode, def->ip_check);
    if (!nNodSorted) sort_nodes();
    return find_sorted(fa);
  }
  rec->host_list = hosts;
  unsigned given = 0;
  if (auto it = given_modes.find(rec); it != given_modes.end()) given = it->second;
  if (!(given & GIVEN_NR)) rec->nr_mode = def->nr_mode;
  if (!(given & GIVEN_ND)) rec->nd_mode = def->nd_mode;
  if (!(given & GIVEN_CRYPT)) rec->crypt_mode = def->crypt_mode;
  if (rec->md_mode == 0) rec->md_mode = def->md_mode;
  if (rec->ip_check == 0) rec->ip_check = def->ip_check;
  return rec;
}

} // namespace

// nodes_init - the table starts empty; nothing to prepare.
void nodes_init() {}

// nodes_reset - forget every record.
void nodes_reset() {
  given_modes.clear();
  nodes.clear();
  sorted_count = 0;
  nNod = 0;
  nNodSorted = 1;
  havedefnode = 0;
}

// add_node - add a record or merge into the existing one.
int add_node(const ftnaddress* fa, const char* host_list, const char* password, char flavour,
             const char* out_box, const char* in_box, int nr, int nd, int crypt, int md,
             int ip_check) {
  // While the table is sorted (it always is, unless records were put in unsorted), a new
  // record goes into the sorted tail, merged in when it has grown: a scan that adds
  // thousands of default-node records never shifts the whole table for each.
  node_info* n = nNodSorted ? find_in_order(fa) : find_linear(fa);
  if (!n) {
    auto rec = std::make_unique<node_info>();
    rec->addr = *fa;
    strcpy(rec->password, "-");
    rec->box_flavour = 'f';
    rec->nr_mode = rec->nd_mode = rec->md_mode = rec->crypt_mode = rec->ip_check = 0;
    rec->hold_until = 0;
    rec->busy_state = rec->mail_flavour = rec->file_flavour = 0;
    n = rec.get();
    if (nNodSorted)
      nodes.insert(place_of(nodes.begin() + static_cast<long>(sorted_count), nodes.end(), fa),
                   std::move(rec));
    else
      nodes.push_back(std::move(rec));
    nNod = static_cast<int>(nodes.size());
    if (nNodSorted && nodes.size() - sorted_count > UNSORTED_TAIL_MAX) merge_tail();
  }
  if (n->md_mode == 0) n->md_mode = md;
  if (n->ip_check == 0) n->ip_check = ip_check;
  unsigned& given = given_modes[n];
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
  if (host_list && *host_list) n->host_list = host_list;
  if (password && *password) strnzcpy(n->password, password, sizeof n->password);
  if (flavour != '-') n->box_flavour = flavour;
  if (out_box) n->out_box = out_box;
  if (in_box) n->in_box = in_box;
  return 1;
}

// node_cmp - order of records by address.
int node_cmp(const node_info* a, const node_info* b) { return ftnaddress_cmp(&a->addr, &b->addr); }

// sort_nodes - sort the table by address.
void sort_nodes() {
  std::stable_sort(nodes.begin(), nodes.end(), by_address);
  sorted_count = nodes.size();
  nNodSorted = 1;
}

// get_node_info - what is known about an address; null when nothing is.
node_info* get_node_info(const ftnaddress* fa) {
  if (!nNodSorted) sort_nodes();
  node_info* rec = find_sorted(fa);
  if (!rec || !rec->host_list) {
    if (auto listed = nodelist_lookup(fa)) {
      rec = get_defnode_info(fa, rec, &listed->hosts);
      rec->nodelist_kind = listed->kind;
      return rec;
    }
    if (havedefnode) return get_defnode_info(fa, rec, nullptr);
  }
  if (rec && !rec->host_list) rec->host_list = "-";
  return rec;
}

// foreach_node - every record once, also those added by lookups made during the walk.
int foreach_node(foreach_node_fn fn, void* arg) {
  in_order();
  std::unordered_set<const node_info*> visited;
  for (;;) {
    std::vector<node_info*> round;
    for (auto& n : nodes)
      if (!visited.count(n.get())) round.push_back(n.get());
    if (round.empty()) return 0;
    for (node_info* n : round) {
      visited.insert(n);
      if (!n->host_list) get_node_info(&n->addr);
      if (int rc = fn(n, arg)) return rc;
    }
  }
}

// print_node_info - one line per record; a password is never shown.
void print_node_info(FILE* out) {
  in_order();
  for (auto& n : nodes) {
    char addr[FTNADDR_STR_SIZE];
    ftnaddress_to_str(addr, &n->addr);
    fprintf(out, "%-20.20s %s %s %c %s %s%s%s\n", addr,
            n->host_list ? n->host_list->c_str() : "-",
            strcmp(n->password, "-") ? NODE_PASSWORD_MASK : "-", n->box_flavour,
            n->out_box ? n->out_box->c_str() : "-", n->in_box ? n->in_box->c_str() : "-",
            n->nr_mode == 1 ? " -NR" : "", n->nd_mode == 1 ? " -ND" : "");
  }
}

// read_node_info - node addr [hosts [password [flavour [out-box [in-box]]]]] [options]
//                  defnode [hosts [password [flavour [out-box [in-box]]]]] [options]
void read_node_info(const keyword_row* row, const char* line) {
  const bool defnode = row && row->kind_or_lower == 1;
  std::optional<std::string> slot[NODE_SLOTS];
  std::string raw_address; // as written, for the message
  int nr = -1, nd = -1, crypt = -1, md = 0, ip = 0;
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

  auto cstr = [](const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; };
  add_node(&fa, cstr(slot[1]), cstr(slot[2]), flavour, cstr(slot[4]), cstr(slot[5]), nr, nd, crypt,
           md, ip);
}
