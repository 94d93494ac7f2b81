// pmatch.cpp - shell-style pattern matcher over bytes
//
// "?" one character, "*" any run (slashes included), "[...]" a class with ranges and
// "!" negation (the first member may be "]"), a backslash quotes the next character.
// A "[" without its "]" is an ordinary character. Case counts.
#include "util/pmatch.hpp"

namespace {

// class_end - the "]" that closes the class opened at p (p points after "["), or null.
const char* class_end(const char* p) {
  if (*p == '!') ++p;
  if (*p == '\0') return nullptr;
  if (*p == '\\' && !*++p) return nullptr;
  ++p; // the first member is always a member, "]" included
  for (; *p; ++p) {
    if (*p == '\\') {
      if (!*++p) return nullptr;
    } else if (*p == ']') {
      return p;
    }
  }
  return nullptr;
}

// class_match - whether c is in the class [p, end).
bool class_match(const char* p, const char* end, signed char c) {
  bool negate = *p == '!';
  if (negate) ++p;
  bool found = false;
  while (p < end) {
    signed char lo = static_cast<signed char>(*p == '\\' ? *++p : *p);
    ++p;
    signed char hi = lo;
    if (p + 1 < end && *p == '-' && p[1] != ']') {
      ++p;
      hi = static_cast<signed char>(*p == '\\' ? *++p : *p);
      ++p;
    }
    if (c >= lo && c <= hi) found = true;
  }
  return found != negate;
}

bool ordinary(char c) { return c != '?' && c != '*' && c != '[' && c != '\\' && c != '\0'; }

} // namespace

// pmatch - 1 when the whole text matches the pattern.
int pmatch(const char* p, const char* s) {
  for (;;) {
    char c = *p++;
    switch (c) {
    case '\0':
      return *s == '\0';
    case '?':
      if (!*s) return 0;
      ++s;
      break;
    case '*':
      if (*p == '\0') return 1;
      if (ordinary(*p)) {
        while (*s && *s != *p) ++s;
        if (!*s) return 0;
      }
      for (;; ++s) {
        if (pmatch(p, s)) return 1;
        if (!*s) return 0;
      }
    case '[': {
      const char* end = class_end(p);
      if (!end) {
        if (*s != '[') return 0;
        ++s;
        break;
      }
      if (!*s || !class_match(p, end, static_cast<signed char>(*s))) return 0;
      ++s;
      p = end + 1;
      break;
    }
    case '\\':
      if (!*p) return 0;
      if (*s != *p) return 0;
      ++p;
      ++s;
      break;
    default:
      if (*s != c) return 0;
      ++s;
      break;
    }
  }
}
