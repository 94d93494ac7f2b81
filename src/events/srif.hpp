// srif.hpp - events on received files: flag files, commands, file-request processors
//
// evt_test        apply the flag rules to a newly received file; 1 = an immediate exec rule
//                 matches it (the caller then runs evt_run with its session at once)
// evt_set         create the flag files of the deferred flag rules counted so far
// evt_run         run the exec rules of this moment for one received file: the immediate
//                 ones with a session, the deferred ones without (end of a batch); a rule
//                 whose command holds *S is a request processor and its response list is
//                 queued for the remote's first address
// mksrifpaths     request information file (.srf) and response list (.rsp) of an address
// srif_fill       write the request information file
// parse_response  queue the files named by a response list
// run_args        replace the macros of a command and run it
// evt_cmdline     the macro replacement alone
//
// The session is never handed in: callers pass its facts. `session_fd' is the session's
// connected socket, used for *H and to tell immediate rules from deferred ones, or
// EVT_NO_SESSION (any negative value) when the events run after a batch.
//
// Macros (letter in either case): *S request information file; *A<digit> locked address
// number <digit> or "-"; *A otherwise address 0 (the following character stays); *F, *N
// the received path or "-"; *H the host text or the peer's dotted address or "-"; *L and
// *P "1"/"0" for listed and secure. A received path or host text holding any character
// other than letters, digits and ".\-_:/@" never reaches a command line.
//
// Diagnostics: "got %s, creating %s", "got %s (%i), creating %s", "got %s, starting %s",
// "Invalid filename (%s) received!" (4); "Security problem. Execution aborted...",
// "mksrifpaths: error", "srif_fill: error", "parse_response: %s: %s",
// "cannot create %s: %s", "cannot remove %s: %s" (1); run() logs the command and its rc.
#pragma once

#include <string>

#include "ftn/ftnaddr.hpp"
#include "outbound/ftnq.hpp"

constexpr int EVT_NO_SESSION = -1;

// evt_test - flag rules for a received file; 1 when an immediate exec rule matches.
int evt_test(const char* path);

// evt_set - create the flag files of the deferred flag rules with a count above 0.
void evt_set();

// evt_run - run the exec rules of this moment that match path; returns q, to which the
// files of request processors' response lists were added.
q_queue& evt_run(q_queue& q, const char* path, const ftnaddress* addrs, int count, int secure,
                 int listed, const char* host, int session_fd);

// mksrifpaths - both paths (buffers of MAXPATHLEN_K bytes) from the address's outbound
// base name; 0 when the address has no outbound (or the names would not fit).
int mksrifpaths(const ftnaddress* fa, char* srf_path, char* rsp_path);

// srif_fill - write the request information file; 0 when it cannot be written.
int srif_fill(const char* srf_path, const ftnaddress* addrs, int count, const char* request_path,
              const char* response_path, int secure, int listed, const char* host);

// parse_response - queue every '+', '=' and '-' entry of a response list for fa.
q_queue& parse_response(q_queue& q, const char* rsp_path, const ftnaddress* fa);

// evt_cmdline - the command with its macros replaced into out; 0 when it must not run
// (it uses *F or *N and the received path holds a character that is not valid).
int evt_cmdline(std::string& out, const char* command, const char* path, const ftnaddress* addrs,
                int count, int secure, int listed, const char* host, int session_fd);

// run_args - replace the macros and run the command; 1 when it was run, 0 when refused
// or the shell could not be started.
int run_args(const char* command, const char* path, const ftnaddress* addrs, int count,
             int secure, int listed, const char* host, int session_fd);
