// senders.hpp - who sent the files in the inbound
//
// A file whose name, size and time match one already in the inbound is only "already
// here" when the same node sent that file in a session at least as secure as this one:
// otherwise any node (or any caller at all, where both inbounds are one directory) could
// make another node's file of the same name vanish by sending its own first. The index
// of who sent what is a file of kestd's own in the temporary directory, SENDERS_FILE,
// one line per file moved into an inbound:
//
//     "<secure 0|1> <device> <inode> <size> <time> <change time, ns> <address> <path>\n"
//
// A file the index does not name (or names with another inode, size, time or change
// time: it was replaced or changed since) never counts as here. Lines are appended; the last line of a path is
// the one that holds. An index past SENDERS_MAX bytes is rewritten with the newest lines
// whose files are still there (at most half of SENDERS_MAX) when a session ends, and within
// a session once it passes SENDERS_REWRITE_AT (a rewrite reads and looks up thousands of
// lines: a session of many small files would otherwise pay for one every few thousand
// files): a file older than that is received again and named by the clash rule, never
// lost. The index is read whole up to twice SENDERS_MAX, so that bound leaves room for
// what a session notes between two writes. Two processes rewriting at
// once, or appending while one rewrites, may lose lines, with the same harmless result.
//
// inb_note_sender   remember a file just moved into the inbound (written by the next
//                   inb_senders_write)
// inb_senders_write the remembered lines to the index, in one write
// inb_maybe_sent    whether the index names a path for the remote at all (read once per
//                   session: an offer of any other name costs no look at the inbound)
// inb_sent_by       whether the index says this node sent the file now in the inbound, in
//                   a session at least as secure
// inb_senders_drop  write the lines not yet written, rewrite an index past SENDERS_MAX and
//                   forget its descriptor (the end of a session)
//
// Diagnostics: "%s: %s" (1) when the index cannot be written; "%s: rewritten with %zu
// line(s)" (4).
#pragma once

#include <cstddef>
#include <ctime>

#include "ftn/ftnaddr.hpp"

constexpr char SENDERS_FILE[] = ".kestd-senders";
constexpr size_t SENDERS_MAX = 1 << 20;
constexpr size_t SENDERS_REWRITE_AT = SENDERS_MAX + SENDERS_MAX / 2;

// inb_note_sender - the file at final_path (open as fd) came from addr in a session that
// was secure or not; tmp_dir is where its pair was (and the index is).
void inb_note_sender(const char* tmp_dir, const char* final_path, int fd, const ftnaddress* addr,
                     bool secure);

// inb_senders_write - the lines noted so far to the index; false when they could not be
// written (logged; the files only lose their "already here").
bool inb_senders_write();

// inb_sent_by - 1 when the file at final_path (its size and time already checked by the
// caller) is the one the index says one of fa[0..nfa) sent in a session at least as secure.
int inb_sent_by(const char* tmp_dir, const char* final_path, const ftnaddress* fa, int nfa,
                bool secure);

// inb_maybe_sent - the index names final_path for one of fa[0..nfa) (a set read at the
// first call of the session, with the lines noted since).
bool inb_maybe_sent(const char* tmp_dir, const char* final_path, const ftnaddress* fa, int nfa);

// inb_senders_drop - the session is over.
void inb_senders_drop();
