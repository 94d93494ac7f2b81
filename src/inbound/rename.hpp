// rename.hpp - a rename that never replaces an existing file
//
// o_rename  renames without replacing (the kernel's no-replace rename; on file systems
//           without it the destination is claimed by exclusive creation first and the
//           file renamed over that placeholder); two processes finishing files of the
//           same name never overwrite each other. 0, or -1 with errno (EEXIST when the
//           name is taken). No logging.
#pragma once

// o_rename - rename from to to unless to exists; 0 or -1 with errno preserved.
int o_rename(const char* from, const char* to);

// o_renameat - o_rename with each name resolved against a directory descriptor (AT_FDCWD
// for a path); from_path and to_path are the same names as paths, for the placeholder way.
int o_renameat(int from_dir, const char* from, int to_dir, const char* to, const char* from_path,
               const char* to_path);

// placeholder_rename - o_rename by an exclusive placeholder, the way taken where the file
// system has no no-replace rename.
int placeholder_rename(const char* from, const char* to);
