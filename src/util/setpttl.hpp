// setpttl.hpp - process titles shown by process listings
//
// initsetproctitle  move the environment away and find the end of the argument area
// setproctitle      show "kestd: " and the formatted text, cut to the area
#pragma once

void initsetproctitle(int argc, char** argv, char** envp);
void setproctitle(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
