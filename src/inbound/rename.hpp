// rename.hpp - a rename that never replaces an existing file
//
// o_rename  claims the destination by exclusive creation first, then renames over that
//           placeholder; two processes finishing files of the same name never overwrite
//           each other. 0, or -1 with errno (EEXIST when the name is taken). No logging.
#pragma once

// o_rename - rename from to to unless to exists; 0 or -1 with errno preserved.
int o_rename(const char* from, const char* to);
