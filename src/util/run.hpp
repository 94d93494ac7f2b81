// run.hpp - running a shell command, and sleeping through signals
//
// run    run a command through the shell, wait for it and log it ("executing `%s'" and
//        "rc=%i" at level 3); the result is system()'s raw status
// SLEEP  sleep the full time even when signals cut it short, acting on them meanwhile
#pragma once

int run(const char* cmd);
void SLEEP(unsigned seconds);
