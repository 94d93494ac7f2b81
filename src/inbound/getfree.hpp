// getfree.hpp - free space on the file system of a path
//
// getfree  bytes available to unprivileged users; when the file system cannot be asked
//          it logs "cannot statfs \"%s\", assume enough space" and answers the largest
//          value, so a space check passes.
#pragma once

// getfree - bytes free for unprivileged users on the file system holding path.
unsigned long getfree(const char* path);
