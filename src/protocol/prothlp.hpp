// prothlp.hpp - lists a session keeps and small helpers on its file records
//
// add_to_killlist q_to_killlist process_killlist free_killlist
//                  files to delete when the session ends ('s': only after success)
// add_to_rcvdlist free_rcvdlist
//                  final paths of the files received in the current batch
// tfile_cmp        compare a file record with a name, size and time from the wire
// unacked_empty    no file waits for its M_GOT
// stream_buffer    a large stdio buffer for the file being sent or received
// ND_set_status    (declared in protocol.hpp) the link status file of an ND exchange
//
// Diagnostics: "processing kill list" (6), those of delete_file; ND_set_status logs
// "ND_set_status: unknown address for '%s'" (8), "Set link status with %u:%u/%u.%u to
// '%s'" (4), "Can't write to %s: %s" (1).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "protocol/protocol.hpp"

// add_to_killlist - one more file to delete at the end (path cut to 4094 characters).
void add_to_killlist(std::vector<killlist_entry>& list, const char* path, char kind);
// q_to_killlist - queue entries whose action is 'a' go to the kill list (kind 0); their
// action becomes 0.
void q_to_killlist(std::vector<killlist_entry>& list, q_queue& queue);
// process_killlist - delete the entries of kind 0, and those of kind 's' when result is 's'.
void process_killlist(const std::vector<killlist_entry>& list, char result);
// free_killlist - forget every entry.
void free_killlist(std::vector<killlist_entry>& list);

// add_to_rcvdlist - one more received path (cut to 4094 characters).
void add_to_rcvdlist(std::vector<std::string>& list, const char* path);
// free_rcvdlist - forget every path.
void free_rcvdlist(std::vector<std::string>& list);

// tfile_cmp - 0 when netname, size and mtime all equal; else the name comparison, the
// size difference, or the time difference, in that order.
int tfile_cmp(const tfile* rec, const char* name, long size, long mtime);

// unacked_empty - 1 when every slot of unacked is free.
int unacked_empty(const session_state* state);

// unacked_key - how the flow line of a file in unacked is counted in unacked_lines
// ("" for a file that came from no flow file).
std::string unacked_key(const tfile& f);

// stream_buffer - give the stream of a file in transfer the session's buffer buf (made
// on first use); called right after the stream is opened.
void stream_buffer(std::vector<char>& buf, FILE* f);
