// xalloc.hpp - allocation that cannot fail: running out of memory ends the process
// with a fatal log record, so callers never see a null result.
#pragma once

#include <cstddef>

void* xalloc(size_t size);
void* xrealloc(void* block, size_t size);
char* xstrdup(const char* text);

// install_new_handler - make operator new (and so every container) end the process the
// same way when memory runs out.
void install_new_handler();
