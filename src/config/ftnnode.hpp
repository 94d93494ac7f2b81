// ftnnode.hpp - the table of known nodes
//
// add_node         add or amend a node (merge rules in ftnnode.cpp); always 1
// get_node_info    the record of an address, borrowing from the default node when the
//                  address is unlisted or has no hosts; null when nothing is known
// sort_nodes       sort the table by address (done lazily before a walk in order)
// nodes_scan_begin, nodes_scan_end
//                  bracket an outbound scan: inside, each host name of the default node
//                  is resolved once, however many new nodes borrow it
// nodes_expect     a scan is about to look up this many distinct addresses: when each
//                  lookup adds a record (a default node is known), room for them all is
//                  made at once, not doubling by doubling
// nodes_prefetch   start the lookup of an address whose turn comes soon
// foreach_node     visit every record once, in table order, hosts filled in first
// print_node_info  the listing for the configuration dump; passwords are masked
// read_node_info   keyword handler of `node` and `defnode`
// nodes_init       prepare the empty table; nodes_reset forgets every record (tests)
//
// Records live at stable addresses for the life of the process: a pointer returned by
// get_node_info stays valid while the table grows or is sorted.
//
// Diagnostics of read_node_info (fatal, with file and line): "%s: unknown option for
// `node' keyword", "too many argumets for `node' keyword", "%s: the address cannot be
// parsed", "empty password", "%s: incorrect flavour", "-tls-pin needs a SHA-256 digest
// (64 hex digits)", "%s: error parsing host list (word %i)" (a host or port that could
// never be called).
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "ftn/ftnaddr.hpp"

struct keyword_row;

constexpr int NODE_PASSWORD_SIZE = 41; // 40 characters and the terminator

// The mask printed in place of a password.
inline constexpr const char* NODE_PASSWORD_MASK = "********";

struct node_info {
  std::optional<std::string> host_list; // null until given or filled by a lookup
  ftnaddress addr;
  char password[NODE_PASSWORD_SIZE];    // "-" = none
  char box_flavour;                     // flavour of the node's own file box
  std::optional<std::string> out_box;   // the node's own file box
  std::optional<std::string> in_box;    // inbound replacement for this node
  int nr_mode;
  int nd_mode;
  int md_mode;    // 1 required, 0 allowed, -1 never
  int crypt_mode;
  int ip_check;
  int tls_mode;        // 1: called inside TLS (-tls, or a pin)
  std::string tls_pin; // the peer certificate's key or certificate digest, hex; empty = any
  time_t hold_until;
  int busy_state;   // 0, 'b' or 'c' (outbound scan)
  int mail_flavour; // best queued mail flavour, 0 = none (outbound scan)
  int file_flavour; // best flavour of other queued traffic, 0 = none (outbound scan)
  char nodelist_kind = 0; // the nodelist entry's kind (nl_kind) when the hosts came from
                          // a nodelist, else 0
  bool hosts_lent = false; // the hosts are the default node's, or none ("-") for want of
                           // any: a nodelist read later may give the node some
  // Link policy of the node line (-akas, -rate, -nocompress).
  bool akas_given = false;              // -akas: exactly these own addresses are shown
  std::vector<ftnaddress> present_akas; // (in this order)
  long rate = 0;                        // bytes a second each way, 0: rate-limit applies
  bool nocompress = false;              // never compressed frames with this node
};

// The default node is stored under this address.
inline constexpr const char* DEFNODE_ADDRESS = "0:0/0.0@defnode";

extern int nNod;        // records in the table
extern int nNodSorted;  // 1 while the table is sorted
extern int havedefnode; // 1 once a defnode line was read
extern int nodes_have_akas; // 1 once a node or defnode line said -akas

void nodes_init();
void nodes_reset();

// node_tls - the TLS options of a node line: mode -1 = not given, pin empty = not given.
struct node_tls {
  int mode = -1;
  std::string pin;
};

// node_link - the link policy options of a node line; not given: akas null, rate -1,
// nocompress -1.
struct node_link {
  std::optional<std::vector<ftnaddress>> akas;
  long rate = -1;
  int nocompress = -1;
};

// add_node - strings may be null; flavour '-' and -1 for nr, nd, crypt mean "not given".
int add_node(const ftnaddress* fa, const char* host_list, const char* password, char flavour,
             const char* out_box, const char* in_box, int nr, int nd, int crypt, int md,
             int ip_check, const node_tls& tls = node_tls(),
             const node_link& link = node_link());

node_info* get_node_info(const ftnaddress* fa);

// node_pin_normal - a TLS pin as written (hex, colons between pairs allowed) in the form
// it is kept and compared: 64 lower-case hex digits; empty when it is no SHA-256 digest.
std::string node_pin_normal(const char* text);

int node_cmp(const node_info* a, const node_info* b);
void sort_nodes();
void nodes_expect(size_t lookups);
void nodes_prefetch(const ftnaddress* fa);
void nodes_scan_begin();
void nodes_scan_end();

using foreach_node_fn = int (*)(node_info* node, void* arg);
// foreach_node - fn(record, arg) for each record; stops at the first non-zero result.
int foreach_node(foreach_node_fn fn, void* arg);

void print_node_info(FILE* out);

void read_node_info(const keyword_row* row, const char* line);
