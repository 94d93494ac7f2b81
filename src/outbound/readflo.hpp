// readflo.hpp - the lines of flow files and their path translation
//
// read_flo_line   the next line of an open flow file that names a file, with the
//                 action for it ('d' delete, 't' truncate, 0 leave it)
// trans_flo_line  the path passed through the ftrans rules, or nothing when no rule
//                 is configured
//
// Diagnostics: read_flo_line logs an over-long line it passes over (level 1), and marks
// it done ("~" over its first character) when the stream is open for writing.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

// read_flo_line - read the next line naming a file; 1 with the path (at most 4094
// characters, path_out holds 4096 bytes) and its action, 0 at the end of the file.
int read_flo_line(char* path_out, char* action_out, FILE* flo);

// trans_flo_line - apply every ftrans rule in order (case-insensitive); nothing when no
// rule exists, else the translated path (a copy even when no rule matched).
std::optional<std::string> trans_flo_line(const char* path);
