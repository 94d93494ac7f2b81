// transfer_help.hpp - helpers of the sending and the receiving side of a session
//
// remove_from_spool    a confirmed file: mark its lines in the flow file done ("~" over
//                      the first character, in place), delete a flow file whose lines are
//                      all done, and perform the file's action; what it read of a flow file
//                      is kept (flo_indexes), so a session of many files reads each line
//                      once, and read anew when the file changed under us; each line is
//                      read back at its place before it is marked, so a rewrite that its
//                      size and time do not show never gets a line of another file marked
// spool_run            the confirmations of one input step: the flow files they open by
//                      name stay open until its end
// perform_action       'd' delete now, 't' truncate now, 's' delete after a successful
//                      session (kill list); anything else does nothing
// remove_from_sent_files_queue, take_sent_file
//                      free one slot of unacked (taking its record out); the array goes
//                      when every slot is free
// opened_path          the path a sent file was actually opened under (after ftrans)
// skip_test            the first skip mask that matches a wire name
// rcvd_events_now      the events of a file just received (flags, immediate commands)
// rcvd_events_deferred the deferred commands of a received file, at the end of a batch
// wire_number, first_aka
//                      a number of a file command and the remote's address, as both
//                      sides read and log them
//
// Diagnostics: "removing from spool: %s", "removing flo: %s", "%s mapped to %s",
// "remove_from_spool: %s: %s", "remove_from_spool: %s changed, read again" (5); "internal
// error in remove_from_spool!", "remove_from_spool: fseek(%s): %s", "remove_from_spool:
// fputc(%s): %s", "remove_from_spool: %s no longer lists %s, left as it is" (1); those of
// delete_file and trunc_file.
#pragma once

#include <ctime>
#include <string>

#include "outbound/ftnq.hpp"
#include "protocol/protocol.hpp"
#include "util/raii.hpp"

// remove_from_spool - record may be null (then a finished flow file is only deleted);
// 0 when the flow file cannot be opened (nothing is marked, the action is not done). A
// flow file that no longer lists the record is left as it is, and so is the file.
int remove_from_spool(session_state* state, const char* flo_path, const tfile* record,
                      char action);

// spool_run - while one lives (the confirmations of one input step: a run of M_GOTs), a
// flow file that remove_from_spool opens by name (the session has finished reading it)
// stays open for the next confirmation of the step, which looks at it as at the
// session's own stream: once per input read, each line still read back at its place
// before it is marked. The end of the step closes them, so the next step opens the file
// at its name again and sees a flow file put in place of the old one; a flow file about
// to be deleted is always opened at its name again first. Runs nest; the innermost holds.
class spool_run {
public:
  spool_run();
  ~spool_run();
  spool_run(const spool_run&) = delete;
  spool_run& operator=(const spool_run&) = delete;

  struct held_stream {
    std::string path;
    UniqueFile f;
  };
  std::vector<held_stream> streams;

private:
  spool_run* outer_;
};

// perform_action - the action of a confirmed file; always 1.
int perform_action(session_state* state, const char* path, char action);

// remove_from_sent_files_queue - free slot index of unacked (later slots move down one).
void remove_from_sent_files_queue(session_state* state, size_t index);

// take_sent_file - the record of slot index of unacked, the slot freed as above (an empty
// record when there is no such slot).
tfile take_sent_file(session_state* state, size_t index);

// opened_path - a flow-listed file was opened under its translated path.
std::string opened_path(const tfile* file);

// skip_test - 1 and the pattern in mask_out (4096 bytes) when a skip mask matches name.
int skip_test(const char* name, char* mask_out);

// wire_number - a decimal size, time or offset of a file command (0 when there is none).
long wire_number(const char* text);

// first_aka - the text form of the remote's first address ("?" before it gave one).
std::string first_aka(const session_state* state);

// rcvd_events_now - flag rules, and the immediate commands run with the session at once.
void rcvd_events_now(session_state* state, const char* path);

// rcvd_events_deferred - the commands that wait for the end of the batch.
void rcvd_events_deferred(session_state* state, q_queue& queue, const char* path);
