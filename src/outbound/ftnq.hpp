// ftnq.hpp - the outbound: queue scan, file boxes, polls, hold and try files
//
// The outbound of a domain is outbound_parent/outbound_name for its default zone and
// outbound_name.<zone in hex> beside it for the other zones; a node's files are named by
// its net and node in 8 hex digits and an extension, a point's by the point in 8 hex
// digits inside <net><node>.pnt. A scan turns what it finds into one of two things:
//
//   Q_SUMMARY  the per-node summary in the node table (best mail and file flavour,
//              busy and hold state) from which the client manager picks its calls;
//   q_queue    a session's list of entries for the remote's addresses, from which the
//              sender takes the next file in flavour order (select_next_file).
//
// Every scanning function comes in both forms: pass a q_queue to build a list, or
// Q_SUMMARY to mark the node table.
//
// Flavours, best first: I i C c D d O o F f H h (table prio); an upper-case letter comes
// from an upper-case extension and ranks just before its lower-case twin; no flavour
// ranks last.
//
// Polls, hold and try files (ftnq_hold.cpp): create_poll, hold_node, process_hld,
// read_try, write_try, bad_try, good_try, lift_hold, and poll_node for -P (which lifts
// the node's hold: a poll by hand calls it whatever its hold).
//
// Diagnostics: "cannot opendir %s: %s" (1), the status file checks (1), "Status is
// '%s'" (2), "Empty filebox %s deleted" (3), "Cannot delete empty filebox %s: %s" (1),
// "%s: unknown domain" (1), "cannot create %s: %s" (1), "holding %s (%s)" (2), "%s: %s"
// (1, hold file), "creating a poll for %s (`%c' flavour)" (4).
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "ftn/ftnaddr.hpp"

struct node_info;

// The flavour letters: all of them in rank order, those of packets, those of flow files.
inline constexpr const char prio[] = "IiCcDdOoFfHh";
inline constexpr const char out_flvrs[] = "icdohICDOH";
inline constexpr const char flo_flvrs[] = "icdfhICDFH";

// q_item - one entry of a session's queue; next leads to older entries.
struct q_item {
  q_item* next;                // the entry added before this one
  q_item* prev;                // the entry added after this one; null at the head
  ftnaddress addr;             // the node; the empty address matches every node
  char flavour;                // flavour letter
  char action;                 // after sending: 'd' delete, 's' delete after the session, 0
  char kind;                   // 'm' packet, 'l' flow file, 'r' request, 's' status, 0 other
  char path[MAXPATHLEN_K + 1]; // at most 4094 characters; a status entry's stored name
  long size;                   // status entries: the size from the status line
  long time;                   // status entries: the time from the status line
  int sent;                    // 1 once select_next_file handed it out
};

// q_queue - the queue a session builds and owns. Entries keep their addresses until
// clear() (the sender holds a pointer to the one it is sending) and are never removed
// one by one; adding makes the new entry the head.
//
// Beside the list the queue keeps an index for select_next_file, so that taking the next
// entry does not walk every entry (a session of many thousand files would otherwise
// spend time growing with the square of their number). The index is built from an
// entry's addr, kind and flavour when it is added: these must not change afterwards, and
// only pick() sets sent.
class q_queue {
public:
  q_queue() = default;
  q_queue(const q_queue&) = delete;
  q_queue& operator=(const q_queue&) = delete;
  q_queue(q_queue&& o) noexcept;
  q_queue& operator=(q_queue&& o) noexcept;

  q_item* head() const { return head_; }
  bool empty() const { return head_ == nullptr; }
  size_t size() const { return items_.size(); }
  // add - a copy of proto linked in as the new head; returns it
  q_item* add(const q_item& proto);
  // pick - the entry select_next_file takes for one address (status entries, then
  // packets by flavour, then anything by flavour, newest first among equals), marked
  // sent; null when none is left for it
  q_item* pick(const ftnaddress& fa);
  // clear - drop every entry
  void clear();

private:
  static constexpr int kOrderKeys = 26; // 0 status, 1-12 packets, 13-24 others, 25 no flavour
  struct slot {
    unsigned long seq; // order of addition
    q_item* item;
  };
  struct addr_less {
    bool operator()(const ftnaddress& a, const ftnaddress& b) const;
  };
  // the unsent entries of one address (in the sense of ftnaddress_cmp) by order key,
  // oldest first
  struct by_key {
    std::vector<slot> keys[kOrderKeys];
  };
  static slot* top(by_key* k, int key);

  std::deque<q_item> items_; // stable addresses: only ever appended to
  q_item* head_ = nullptr;
  std::map<ftnaddress, by_key, addr_less> index_;
  unsigned long seq_ = 0;
};

// q_summary_t - the tag that makes a scanning function mark the node table.
struct q_summary_t {
  explicit constexpr q_summary_t(int) {}
};
inline constexpr q_summary_t Q_SUMMARY{0};

// q_look_only - set by a listing: the scan leaves expired hold files in place.
extern bool q_look_only;

// --- scanning ---
// outbound_zone - the zone whose outbound a directory of that name beside the domain's
// outbound is (its base name in any case, then nothing or '.' and the zone in hex, the
// default zone without one); -1 when it is none of them. The scan and the watch of the
// outbound take directories by it alike.
struct domain_info;
long outbound_zone(const char* dirname, const domain_info& d);
// is_directory - the entry is a directory (d_type when the system tells, else stat)
bool is_directory(unsigned char d_type, const std::string& path);

// q_scan - the outbounds of every domain, then the file boxes of every node
void q_scan(q_queue& q);
void q_scan(q_summary_t);
// q_scan_addrs - only the files and boxes of the n addresses (a session's remote)
void q_scan_addrs(q_queue& q, const ftnaddress* addrs, int n);
void q_scan_addrs(q_summary_t, const ftnaddress* addrs, int n);
// q_add_dir - one outbound directory; tmpl gives domain and zone (and net/node for a
// point directory; a complete address keeps only that address's files)
void q_add_dir(q_queue& q, const char* dir, const ftnaddress* tmpl);
void q_add_dir(q_summary_t, const char* dir, const ftnaddress* tmpl);
// q_add_file - one entry (a status file is read first); the new head, or null when a
// status file was not usable. addr may be null (the entry matches every node).
q_item* q_add_file(q_queue& q, const char* path, const ftnaddress* addr, char flavour,
                   char action, char kind);
// q_add_file - summary form: raise the node's mail or file flavour
void q_add_file(q_summary_t, const char* path, const ftnaddress* addr, char flavour,
                char action, char kind);

// --- file boxes (ftnq_boxes.cpp) ---
void q_scan_boxes(q_queue& q, const ftnaddress* addrs, int n);
void q_scan_boxes(q_summary_t, const ftnaddress* addrs, int n);
void q_scan_box(q_queue& q, const ftnaddress* addr, const char* dir, char flavour,
                int delete_empty);
void q_scan_box(q_summary_t, const ftnaddress* addr, const char* dir, char flavour,
                int delete_empty);
// weight_by_name - order weight of a file in a box: packets 100, bundles 50, tics -100
int weight_by_name(const char* name);
// to32 - one base-32 digit of a short box name ('Z' for a value that does not fit)
char to32(int value);
// filebox_short_name - the short box name of an address ("024SS01K.01"; 12 bytes)
void filebox_short_name(char out[12], const ftnaddress* fa);

// --- using a queue ---
// select_next_file - the next entry for the remote, first address first: status entries,
// then packets by flavour, then anything by flavour; marked sent; null when none is left
q_item* select_next_file(q_queue& q, const ftnaddress* addrs, int n);
// q_get_sizes - bytes queued: mail packets, and everything else
void q_get_sizes(const q_queue& q, unsigned long* mail_out, unsigned long* files_out);
// q_free - drop a list; for the summary, clear every node's scan state
void q_free(q_queue& q);
void q_free(q_summary_t);
// q_not_empty - the node to call next (best flavour, not busy, not held, callable)
node_info* q_not_empty();
// q_next_node - as q_not_empty, and clear that node's flavours so the next call differs
node_info* q_next_node();
// q_list - print the node summary, or the unsent entries of a list
void q_list(FILE* out, q_summary_t);
void q_list(FILE* out, const q_queue& q);

// flavour_rank - position of a flavour in prio; 12 for none or an unknown letter
int flavour_rank(int flavour);
// better_flavour - the better of two; on equal rank the one already held (a)
int better_flavour(int held, int candidate);

// --- polls, hold and try files (ftnq_hold.cpp) ---
// create_poll - an empty flow file of the flavour ('f' when not a flow flavour); 1 = made
int create_poll(const ftnaddress* fa, char flavour);
// hold_node - the node is not called before `until'
void hold_node(const ftnaddress* fa, time_t until);
// process_hld - a hold file met by the scan: copy it into the node, delete it if expired
void process_hld(const ftnaddress* fa, const char* path);
// read_try - the counters of the try file (0 and 0 when it cannot be read)
void read_try(const ftnaddress* fa, unsigned* good_out, unsigned* bad_out);
// write_try - write the try file (only with `try' set)
void write_try(const ftnaddress* fa, unsigned good, unsigned bad, const char* message);
// bad_try - one failed attempt; holds the node after `try' failures in a row
void bad_try(const ftnaddress* fa, const char* message);
// good_try - one successful outgoing session
void good_try(const ftnaddress* fa, const char* message);
// q_unrouted - the addresses with traffic to call (not Hold) that the last summary scan
// found without a route: no node line, no default node, no nodelist entry.
std::vector<ftnaddress> q_unrouted();

// link_state - what the try and hold files say about a node's calls (read_link_state).
// The try file keeps the last result only: good_try writes GOOD_TRY_MESSAGE.
inline constexpr const char* GOOD_TRY_MESSAGE = "CONNECT/BND";
struct link_state {
  bool have_try = false;
  unsigned good = 0, bad = 0; // sessions since the last failure, failures since the last hold
  std::string message;        // the last result
  time_t when = 0;            // its time (the try file's)
  time_t hold_until = 0;      // 0: no hold file
  time_t hold_since = 0;      // when the hold was written
  bool last_failed() const { return have_try && message != GOOD_TRY_MESSAGE; }
};
link_state read_link_state(const ftnaddress* fa);

// lift_hold - remove the node's hold file and its hold in the node table.
void lift_hold(const ftnaddress* fa);
// poll_node - the -P switch: a poll of flavour 'i' for the address text, the node's hold
// lifted; 1 = made
int poll_node(const char* text);
