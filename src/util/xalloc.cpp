// xalloc.cpp - allocation that ends the process when memory runs out
//
// "Not enough memory (failed to allocate %lu byte(s))", "... to realloc %p to %lu
// byte(s))", "... to strdup %lu byte(s) at %p)": fatal records (status 1).
#include "util/xalloc.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

#include "util/tools.hpp"

// xalloc - malloc that cannot fail.
void* xalloc(size_t size) {
  void* p = malloc(size ? size : 1);
  if (!p) Log(0, "Not enough memory (failed to allocate %lu byte(s))", static_cast<unsigned long>(size));
  return p;
}

// xrealloc - realloc that cannot fail.
void* xrealloc(void* block, size_t size) {
  void* p = realloc(block, size ? size : 1);
  if (!p)
    Log(0, "Not enough memory (failed to realloc %p to %lu byte(s))", block,
        static_cast<unsigned long>(size));
  return p;
}

// xstrdup - strdup that cannot fail.
char* xstrdup(const char* text) {
  char* p = strdup(text);
  if (!p)
    Log(0, "Not enough memory (failed to strdup %lu byte(s) at %p)",
        static_cast<unsigned long>(strlen(text)), static_cast<const void*>(text));
  return p;
}

namespace {
void out_of_memory() { Log(0, "Not enough memory (failed to allocate %lu byte(s))", 0UL); }
} // namespace

// install_new_handler - containers run out of memory the same way.
void install_new_handler() { std::set_new_handler(out_of_memory); }
