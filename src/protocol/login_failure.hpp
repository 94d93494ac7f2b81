// login_failure.hpp - what a wrong password costs the remote that gave it
//
// report_login_failed  tell the server manager (login_report_fd) that this session's
//                      remote failed to log in, so that an address that keeps guessing
//                      is refused at accept (bad-login-limit); nothing without a manager
// set_bad_login_pause  the wait before the M_ERR of a wrong password or digest: a second
//                      by default (the session keeps its login slot meanwhile); tests put
//                      their own in, null puts the default back
#pragma once

void report_login_failed();
void set_bad_login_pause(void (*pause)());
