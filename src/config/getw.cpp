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

// expand_var - s points after a '%': "%%" is one '%', else the variable's value; s is
// moved past the name and the character that ended it. Nothing is appended when out is
// null (a word that is only passed over).
void expand_var(const char*& s, std::string* out) {
  if (*s == '%') {
    if (out) *out += '%';
    ++s;
    return;
  }
  std::string name;
  while (*s && *s != '%' && !isspace(static_cast<unsigned char>(*s))) {
    if (out && name.size() < MAX_VAR_NAME) name += static_cast<char>(toupper(static_cast<unsigned char>(*s)));
    ++s;
  }
  if (*s) ++s; // the character that ended the name is consumed
  if (!out) return;
  if (const char* v = std::getenv(name.c_str())) *out += v;
}

struct word_rules {
  bool escapes;
  bool comments;
  bool env;
  const char* delimiters;
  const char* skip_set;
};

enum class found { none, word, last_word };

// next_word - the word that starts at s (into out, unless null): found::none when the text
// has no further word, found::last_word when nothing can follow this one. s is left after
// the word and the delimiter that ended it.
found next_word(const char*& s, const word_rules& r, std::string* out) {
  while (in_set(r.skip_set, *s)) ++s;
  if (*s == '\0' || (r.comments && *s == '#')) return found::none;

  const bool quoted = *s == '"';
  if (quoted) ++s;
  bool text_ends = false;
  for (;;) {
    const char c = *s;
    if (line_end(c)) {
      if (!in_set(r.delimiters, c)) text_ends = true;
      break;
    }
    if (r.escapes && c == '\\') {
      ++s;
      if (line_end(*s)) { // a backslash at the end ends the word
        if (!in_set(r.delimiters, *s)) text_ends = true;
        break;
      }
      const char e = escape(s);
      if (out) *out += e;
      continue;
    }
    if (!quoted) {
      if (in_set(r.delimiters, c) || (r.comments && c == '#')) break;
    } else if (c == '"' && (line_end(s[1]) || in_set(r.delimiters, s[1]))) {
      ++s; // the closing quote is dropped; what follows ends the word
      if (line_end(*s) && !in_set(r.delimiters, *s)) text_ends = true;
      break;
    }
    if (r.env && c == '%') {
      ++s;
      expand_var(s, out);
      continue;
    }
    if (out) *out += c;
    ++s;
  }
  if (in_set(r.delimiters, *s)) ++s;
  // A word is a C string to its users: an escaped NUL ends its text.
  if (out) out->resize(std::strlen(out->c_str()));
  return text_ends ? found::last_word : found::word;
}

word_rules rules_of(int options, const char* delimiters, const char* skip_set) {
  return {!(options & WORD_NO_ESCAPES), (options & WORD_COMMENTS) != 0,
          (options & WORD_EXPAND_ENV) != 0, delimiters, skip_set};
}

} // namespace

// getwordx2 - word n (from 1) of text, or nothing.
std::optional<std::string> getwordx2(const char* text, int n, int options, const char* delimiters,
                                     const char* skip_set) {
  if (!text || n < 1) return std::nullopt;
  const word_rules r = rules_of(options, delimiters, skip_set);
  const char* s = text;
  for (int count = 1;; ++count) {
    std::string word;
    const found f = next_word(s, r, count == n ? &word : nullptr);
    if (f == found::none) return std::nullopt;
    if (count == n) return word;
    if (f == found::last_word) return std::nullopt;
  }
}

// getwords - every word of text, in one pass.
std::vector<std::string> getwords(const char* text, int options, const char* delimiters,
                                  const char* skip_set) {
  std::vector<std::string> words;
  if (!text) return words;
  const word_rules r = rules_of(options, delimiters, skip_set);
  const char* s = text;
  for (;;) {
    std::string word;
    const found f = next_word(s, r, &word);
    if (f == found::none) break;
    words.push_back(std::move(word));
    if (f == found::last_word) break;
  }
  return words;
}

// getword - word n as the configuration keywords read it.
std::optional<std::string> getword(const char* text, int n) {
  return getwordx2(text, n, WORD_EXPAND_ENV | WORD_COMMENTS, CFG_BLANKS, CFG_BLANKS);
}
