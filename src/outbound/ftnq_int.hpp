// ftnq_int.hpp - what the files of the outbound module share among themselves
//
// Internally a scan writes to a sink: a queue, or (null) the node summary.
#pragma once

#include <string>

#include "outbound/ftnq.hpp"

namespace ftnq_detail {

constexpr size_t MAX_PATH_CHARS = MAXPATHLEN_K - 2; // 4094: the longest path kept

// add_file - q_add_file into a queue, or into the summary when q is null
q_item* add_file(q_queue* q, const char* path, const ftnaddress* addr, char flavour, char action,
                 char kind);
// add_dir - q_add_dir into a queue or the summary
void add_dir(q_queue* q, const char* dir, const ftnaddress* tmpl);
// scan_boxes - q_scan_boxes into a queue or the summary
void scan_boxes(q_queue* q, const ftnaddress* addrs, int n);
// scan_box - q_scan_box into a queue or the summary
void scan_box(q_queue* q, const ftnaddress* addr, const char* dir, char flavour, int delete_empty);
// join_path - dir and name with one '/' between them
std::string join_path(const std::string& dir, const char* name);
// is_defnode - the record of the default node (its box belongs to the nodes that borrow it)
bool is_defnode(const node_info* node);

} // namespace ftnq_detail
