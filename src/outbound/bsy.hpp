// bsy.hpp - busy files: who is in session with, or calling, which node
//
// A busy file is the node's outbound base name with ".bsy" (kind 'b': a session is in
// progress) or ".csy" (kind 'c': a call is being made); any kind but 'c' means ".bsy".
// It holds its creator's process id and is created exclusively, so of two processes
// trying at once exactly one gets it. This process remembers the files it created and
// removes exactly those (bsy_remove, bsy_remove_all at exit). One older than
// kill-old-bsy, one whose process is gone from this host, and an empty or unreadable one
// a minute old are stale: bsy_add, bsy_test and process_bsy remove it where they meet it.
//
// bsy_add         create and record a busy file; 1 = ours now
// bsy_test        1 when no busy file of that kind exists (a hint only)
// bsy_remove      delete one of our busy files
// bsy_remove_all  delete all of ours (exit clean-up)
// bsy_touch       refresh the times of ours, at most once a minute
// process_bsy     what a busy file met by the outbound scan means (stale ones deleted)
//
// Diagnostics: "mkpath: %s" (1), "found old %s file for %s" (2), "found stale %s file for
// %s (process %ld is gone)" (2), "found stale %s file for %s (no process id in it, %ld s
// old)" (2), "cannot put back %s: %s" (1), "touch %s: %s" (1),
// "touched %s" (6), "bsy_remove_all: done" (6), and those of create_sem_file and
// delete_file.
#pragma once

#include "ftn/ftnaddr.hpp"

void bsy_init();
void bsy_deinit();
int bsy_add(const ftnaddress* fa, char kind);
int bsy_test(const ftnaddress* fa, char kind);
void bsy_remove(const ftnaddress* fa, char kind);
void bsy_remove_all();
void bsy_touch();
void process_bsy(const ftnaddress* fa, const char* path);
