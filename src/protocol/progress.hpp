// progress.hpp - the progress display of transfers (setting percents) and their rates
//
// One status line on standard output shows the file being sent ("> ") and the file being
// received ("< ") side by side, each with its percentage, rate and time left. Each file's
// part is brought up to date at most four times a second, however small its blocks.
#pragma once

#include <cstdio>

enum class progress_way { send = 0, recv = 1 };

// mono_now - seconds of a clock that only goes forward, with sub-second steps.
double mono_now();

// transfer_cps - the rate of the sent/received lines: size bytes over the time since
// begun (mono_now seconds); a transfer quicker than the clock can tell counts as one second.
double transfer_cps(long size, double begun, double now);

// progress_update - the file going one way stands at pos of size; redraws the line on out
// when this file's part was last drawn a quarter of a second ago or more (or never).
void progress_update(progress_way way, const char* name, long pos, long size, double now,
                     FILE* out);
// progress_done - the file going that way is finished: its part leaves the line.
void progress_done(progress_way way);
// progress_reset - forget both ways (a new session; tests).
void progress_reset();
