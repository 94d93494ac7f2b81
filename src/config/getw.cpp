// getw.cpp - getwordx2, the word tokenizer
//
// Words are separated by delimiters; characters of the skip set are passed over before
// a word. Quoting, backslash escapes, %VARIABLE% and '#' comments as documented in
// getw.hpp. A NUL, line feed or carriage return always ends a word; when it is not a
// delimiter it also ends the text.
#include "config/getw.hpp"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t MAX_VAR_NAME = 257;

bool in_set(const char* set, char c) { return c != '\0' && set && std::strchr(set, c); }
bool line_end(char c) { return c == '\0' || c == '\n' || c == '\r'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// escape - the character a backslash sequence stands for; s points after the backslash
// (at a character that is not a line end) and is moved past the sequence.
char escape(const char*& s) {
  char c = *s;
  if (isdigit(static_cast<unsigned char>(c))) {
    unsigned v = 0; // every decimal digit counts in this octal form, 8 and 9 included
    while (isdigit(static_cast<unsigned char>(*s))) v = v * 8 + static_cast<unsigned>(*s++ - '0');
    return static_cast<char>(v & 0xff);
  }
  if (c == 'x' || c == 'X') {
    ++s;
    unsigned v = 0;
    for (int d; (d = hex_digit(*s)) >= 0; ++s) v = v * 16 + static_cast<unsigned>(d);
    return static_cast<char>(v & 0xff);
  }
  ++s;
  switch (c) {
  case 'a': return 7;
  case 'b': return 8;
  case 'f': return 12;
  case 'n': return 10;
  case 'r': return 13;
  case 't': return 9;
  case 'E': return 27;
  default: return c;
  }
}

// expand_var - s points after a '%': append "%" for "%%", else the variable's value;
// s is moved past the name and the character that ended it.
void expand_var(const char*& s, std::string& out) {
  if (*s == '%') {
    out += '%';
    ++s;
    return;
  }
  std::string name;
  while (*s && *s != '%' && !isspace(static_cast<unsigned char>(*s))) {
    if (name.size() < MAX_VAR_NAME) name += static_cast<char>(toupper(static_cast<unsigned char>(*s)));
    ++s;
  }
  if (*s) ++s; // the character that ended the name is consumed
  if (const char* v = std::getenv(name.c_str())) out += v;
}

} // namespace

// getwordx2 - word n (from 1) of text, or nothing.
std::optional<std::string> getwordx2(const char* text, int n, int options, const char* delimiters,
                                     const char* skip_set) {
  if (!text || n < 1) return std::nullopt;
  const bool escapes = !(options & WORD_NO_ESCAPES);
  const bool comments = options & WORD_COMMENTS;
  const bool env = options & WORD_EXPAND_ENV;
  const char* s = text;

  for (int count = 1;; ++count) {
    while (in_set(skip_set, *s)) ++s;
    if (*s == '\0' || (comments && *s == '#')) return std::nullopt;

    const bool quoted = *s == '"';
    if (quoted) ++s;
    std::string word;
    bool text_ends = false;
    for (;;) {
      const char c = *s;
      if (line_end(c)) {
        if (!in_set(delimiters, c)) text_ends = true;
        break;
      }
      if (escapes && c == '\\') {
        ++s;
        if (line_end(*s)) { // a backslash at the end ends the word
          if (!in_set(delimiters, *s)) text_ends = true;
          break;
        }
        word += escape(s);
        continue;
      }
      if (!quoted) {
        if (in_set(delimiters, c) || (comments && c == '#')) break;
      } else if (c == '"' && (line_end(s[1]) || in_set(delimiters, s[1]))) {
        ++s; // the closing quote is dropped; what follows ends the word
        if (line_end(*s) && !in_set(delimiters, *s)) text_ends = true;
        break;
      }
      if (env && c == '%') {
        ++s;
        expand_var(s, word);
        continue;
      }
      word += c;
      ++s;
    }
    if (count == n) return word;
    if (text_ends) return std::nullopt;
    if (in_set(delimiters, *s)) ++s;
  }
}

// getword - word n as the configuration keywords read it.
std::optional<std::string> getword(const char* text, int n) {
  return getwordx2(text, n, WORD_EXPAND_ENV | WORD_COMMENTS, CFG_BLANKS, CFG_BLANKS);
}
