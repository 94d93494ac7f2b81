// inbound.hpp - temporary pairs for incoming files, resumption and final names
//
// An incoming file is written into a pair in the temporary directory (temp_inbound, or
// the session's inbound when that is empty): "xxxxxxxx.hr", one header line "name size
// time address", and "xxxxxxxx.dt", the bytes received so far. A complete data file is
// renamed to its final name in the inbound without ever replacing a file.
//
// Every function takes the facts of the incoming file: the name in wire form (still
// quoted), the announced size and time, the remote's addresses of this session and the
// session's inbound directory. Paths are 4096-byte buffers, cut at 4094 characters.
//
// inb_fopen       stream on the data file positioned at its end (the resume offset), or
//                 null; "no enough free space in %s (%li, req-d %li)"
// inb_open        the same as a descriptor and the length already there, the header of a
//                 new pair left to inb_write_header when asked
// inb_write_header  the header of a pair claimed without one
// inb_final_path  where a file lands in the inbound
// inb_reject      delete the pair; 1, or 0 ("missing tmp file for %s!")
// inb_done        stamp, check the length, rename to a free final name, drop the header;
//                 1 and final_path, or 0 and final_path ""
// inb_tmp_dir     the directory of the pairs
// inb_pairs_dir   the directory of the pairs, open (to flush its file system by)
// inb_end_session at a session's end: forget the session's index of pairs
// inb_set_clock   the clock of the age rules
// inb_test        1 when the final name exists with the same size and time
// inb_clash_step  the next final name to try after a clash (the walk of inb_done)
// find_tmp_name   find or create the pair: found, created or failed (tmp_pair)
// creat_tmp_name  claim a new pair; false when none can be claimed
//
// Diagnostics: level 1 errors, 2 the notes "rejecting %s", "%s -> %s" and "error renaming
// `%s' to `%s': %s", 4 clean-ups of stale pairs (among them "%s: removed an empty header
// left by a process that is gone" and "%s: removed a data file left without its header",
// for half-made pairs older than a minute), 5 the creation of a pair.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>

#include "ftn/ftnaddr.hpp"
#include "util/raii.hpp"

// inb_fopen - open (creating when missing) the data file of this file's pair for appending.
FILE* inb_fopen(const char* netname, long size, time_t mtime, const ftnaddress* fa, int nfa,
                const char* inbound_dir);

// inb_open - the same as a descriptor (appending), with the bytes already there in length.
// defer_header: a new pair gets its header only from inb_write_header (a file received
// whole before it ever waits needs none: a header is what resumption needs).
UniqueFd inb_open(const char* netname, long size, time_t mtime, const ftnaddress* fa, int nfa,
                  const char* inbound_dir, long* length, bool defer_header = false);

// inb_write_header - write the header of this file's pair if it has none yet; 0 when it
// cannot be written (logged: the pair cannot be resumed).
int inb_write_header(const char* netname, long size, time_t mtime, const ftnaddress* fa, int nfa,
                     const char* inbound_dir);

// inb_final_path - the final path of this name in the inbound, before any clash.
void inb_final_path(const char* netname, const char* inbound_dir, char* final_path);

// inb_reject - delete the pair of this file; 1, or 0 when there was none.
int inb_reject(const char* netname, long size, time_t mtime, const ftnaddress* fa, int nfa,
               const char* inbound_dir);

// inb_done - move the complete data file into the inbound; the stream must be closed, or
// flushed and its descriptor given as data_fd: the caller vouches that it wrote the whole
// file through it, so its length is not looked at again and its times are set through it.
// dest_dir, when given, is the inbound the file goes to instead of the session's (whose
// pairs it was received in).
int inb_done(const char* netname, long size, time_t mtime, const ftnaddress* fa, int nfa,
             const char* inbound_dir, char* final_path, int data_fd = -1,
             const char* dest_dir = nullptr);

// inb_clash_step - the next final name inb_done tries after a clash, path changed at pos:
// a letter other than z counts on in its case, a digit to 9 and then to 'a'; anything else
// spends the position, which hands over to the one on its left (the path unchanged this
// once). false when there is no position left: pos has left the name part (which starts at
// name_start) or reached a '.', '\' or '/'.
bool inb_clash_step(std::string& path, long& pos, size_t name_start);

// inb_set_clock - the wall clock the age rules (old partial files, half-made pairs) take
// for now; null restores the system's.
void inb_set_clock(time_t (*clock)());

// inb_tmp_dir - the directory the pairs of this inbound live in (temp_inbound or the inbound).
const char* inb_tmp_dir(const char* inbound_dir);

// inb_pairs_dir - the directory the pairs of this inbound live in, open; none on failure.
UniqueFd inb_pairs_dir(const char* inbound_dir);

// inb_end_session - forget the index of the session's pairs, its held directories and its
// index of senders (the next session reads them again).
void inb_end_session();

// inb_test - whether this file is already in the inbound; final_path gets its name.
int inb_test(const char* netname, long size, time_t mtime, const char* inbound_dir,
             char* final_path);

// What finding a file's pair came to.
enum class tmp_pair { failed = 0, found = 1, created = 2 };

// find_tmp_name - the data path of this file's pair in path: found, created or failed.
tmp_pair find_tmp_name(char* path, const char* netname, long size, time_t mtime,
                       const ftnaddress* fa, int nfa, const char* inbound_dir);

// creat_tmp_name - claim a new pair in tmp_dir; path gets the header's path; false when
// none could be claimed.
bool creat_tmp_name(char* path, const char* netname, long size, time_t mtime,
                   const ftnaddress* fa, const char* tmp_dir);
