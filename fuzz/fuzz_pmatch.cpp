// fuzz_pmatch - the shell-style matcher against a model of its rules
//
// Input: the pattern, a NUL, the text. The model parses the pattern into elements (a
// literal byte, "?", "*", a class) by the documented rules and matches them by dynamic
// programming, so it cannot go exponential and shares no code with pmatch. The two must
// agree on every input. Patterns are cut before their fourth "*" and texts at 256 bytes
// (a wire name holds at most 254): the matcher backtracks, and its cost grows with the
// text length to the power of the stars, "**" counting as two. The patterns come from
// the configuration, where one or two stars are the rule.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support.hpp"
#include "util/pmatch.hpp"

namespace {

constexpr int MAX_STARS = 3;
constexpr size_t MAX_TEXT = 256;

struct element {
  enum kind_t { literal, any, star, klass } kind;
  unsigned char byte = 0;
  bool negate = false;
  std::vector<std::pair<signed char, signed char>> ranges;
};

// model_parse - the elements of the pattern; false when it can match nothing (a lone
// backslash at its end).
bool model_parse(const std::string& p, std::vector<element>& out) {
  size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    element e{};
    if (c == '?') {
      e.kind = element::any;
      ++i;
    } else if (c == '*') {
      e.kind = element::star;
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= p.size()) return false;
      e.kind = element::literal;
      e.byte = static_cast<unsigned char>(p[i + 1]);
      i += 2;
    } else if (c == '[') {
      // find the closing "]": the first member (after an optional "!") never closes it,
      // and a backslash hides the character after it
      size_t j = i + 1;
      bool negate = j < p.size() && p[j] == '!';
      if (negate) ++j;
      size_t first = j;
      size_t end = std::string::npos;
      bool broken = false;
      for (size_t k = first; k < p.size(); ++k) {
        if (p[k] == '\\') {
          if (k + 1 >= p.size()) {
            broken = true;
            break;
          }
          ++k;
          continue;
        }
        if (p[k] == ']' && k != first) {
          end = k;
          break;
        }
      }
      if (broken || end == std::string::npos) {
        e.kind = element::literal; // an unclosed "[" is an ordinary character
        e.byte = '[';
        ++i;
      } else {
        e.kind = element::klass;
        e.negate = negate;
        size_t k = first;
        while (k < end) {
          signed char lo = static_cast<signed char>(p[k] == '\\' ? p[++k] : p[k]);
          ++k;
          signed char hi = lo;
          if (k + 1 < end && p[k] == '-') {
            ++k;
            hi = static_cast<signed char>(p[k] == '\\' ? p[++k] : p[k]);
            ++k;
          }
          e.ranges.emplace_back(lo, hi);
        }
        i = end + 1;
      }
    } else {
      e.kind = element::literal;
      e.byte = static_cast<unsigned char>(c);
      ++i;
    }
    out.push_back(std::move(e));
  }
  return true;
}

bool one(const element& e, unsigned char ch) {
  switch (e.kind) {
  case element::literal: return e.byte == ch;
  case element::any: return true;
  case element::klass: {
    bool in = false;
    signed char c = static_cast<signed char>(ch);
    for (auto [lo, hi] : e.ranges)
      if (c >= lo && c <= hi) in = true;
    return in != e.negate;
  }
  case element::star: return false;
  }
  return false;
}

// model_match - whole-text match of the elements.
bool model_match(const std::vector<element>& els, const std::string& s) {
  const size_t n = s.size();
  std::vector<char> cur(n + 1, 0), next(n + 1, 0);
  cur[0] = 1; // before any element, the empty prefix is matched
  for (const element& e : els) {
    std::fill(next.begin(), next.end(), 0);
    if (e.kind == element::star) {
      char seen = 0;
      for (size_t j = 0; j <= n; ++j) {
        seen |= cur[j];
        next[j] = seen;
      }
    } else {
      for (size_t j = 0; j < n; ++j)
        if (cur[j] && one(e, static_cast<unsigned char>(s[j]))) next[j + 1] = 1;
    }
    cur.swap(next);
  }
  return cur[n];
}

// cut_stars - the pattern up to its MAX_STARS+1-th "*".
std::string cut_stars(const std::string& p) {
  int stars = 0;
  for (size_t i = 0; i < p.size(); ++i)
    if (p[i] == '*' && ++stars > MAX_STARS) return p.substr(0, i);
  return p;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::init(argc, argv, "pmatch", fuzz::policy{});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::target_scope scope;
  std::string pattern = cut_stars(fuzz::text_of(data, size, 512));
  std::string text;
  size_t used = fuzz::text_of(data, size, 512).size();
  if (used < size) text = fuzz::text_of(data + used + 1, size - used - 1, MAX_TEXT);

  std::vector<element> els;
  bool expect = model_parse(pattern, els) && model_match(els, text);
  bool got = pmatch(pattern.c_str(), text.c_str()) != 0;
  if (got != expect)
    fuzz::finding("pmatch(\"%s\", \"%s\") = %d, the rules say %d", pattern.c_str(), text.c_str(),
                  got, expect);
  return 0;
}
