// fuzz_getword - the word tokenizer with any options, delimiters and skip set
//
// Input: byte 0 the options (low three bits), byte 1 the lengths of the delimiter set
// (low nibble) and of the skip set (high nibble), then those two sets, then the text.
// Every word up to the first missing one is taken and compared with a model written from
// the tokenizer's rules (a line end that is not a delimiter, alone or after a backslash,
// ends the word and the text; an escaped NUL ends the word's text), and with getwords,
// which splits the whole text in one pass. Words exist in an unbroken run from word 1; without
// variables a word is never longer than the text; a word never holds a line end unless an
// escape made it; the configuration's own reader (getword) agrees with getwordx2 called
// the way it documents.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "config/getw.hpp"
#include "support.hpp"

namespace {

constexpr int MAX_WORDS = 64;

bool member(const std::string& set, char c) { return c != '\0' && set.find(c) != std::string::npos; }
bool line_end(char c) { return c == '\0' || c == '\n' || c == '\r'; }

// model_word - word n by the rules, on a NUL-terminated copy of the text.
std::optional<std::string> model_word(const std::string& text, int n, int options,
                                      const std::string& delims, const std::string& skip) {
  const bool escapes = !(options & WORD_NO_ESCAPES);
  const bool comments = options & WORD_COMMENTS;
  const bool env = options & WORD_EXPAND_ENV;
  const char* s = text.c_str();
  for (int count = 1;; ++count) {
    while (member(skip, *s)) ++s;                                 // step 1
    if (*s == '\0' || (comments && *s == '#')) return std::nullopt; // step 2
    bool quoted = *s == '"';                                       // step 3
    if (quoted) ++s;
    std::string w;
    bool ends_text = false;
    for (;;) {                                                     // step 4
      char c = *s;
      if (escapes && c == '\\') {
        char e = s[1];
        if (line_end(e)) {
          ++s;
          ends_text = !member(delims, e);
          break;
        }
        s += 2;
        if (isdigit(static_cast<unsigned char>(e))) {
          unsigned v = static_cast<unsigned>(e - '0');
          while (isdigit(static_cast<unsigned char>(*s))) v = v * 8 + static_cast<unsigned>(*s++ - '0');
          w += static_cast<char>(v & 0xff);
        } else if (e == 'x' || e == 'X') {
          unsigned v = 0;
          while (isxdigit(static_cast<unsigned char>(*s))) {
            char d = *s++;
            v = v * 16 + static_cast<unsigned>(isdigit(static_cast<unsigned char>(d)) ? d - '0' : tolower(d) - 'a' + 10);
          }
          w += static_cast<char>(v & 0xff);
        } else {
          const char* from = "abfnrtE";
          const char to[] = {7, 8, 12, 10, 13, 9, 27};
          const char* hit = strchr(from, e);
          w += hit ? to[hit - from] : e;
        }
        continue;
      }
      if (line_end(c)) {
        ends_text = !member(delims, c);
        break;
      }
      if (!quoted && (member(delims, c) || (comments && c == '#'))) break;
      if (quoted && c == '"' && (line_end(s[1]) || member(delims, s[1]))) {
        ++s;
        ends_text = line_end(*s) && !member(delims, *s);
        break;
      }
      if (env && c == '%') {
        ++s;
        if (*s == '%') {
          w += '%';
          ++s;
          continue;
        }
        std::string name;
        while (*s && *s != '%' && !isspace(static_cast<unsigned char>(*s))) {
          if (name.size() < 257) name += static_cast<char>(toupper(static_cast<unsigned char>(*s)));
          ++s;
        }
        if (*s) ++s;
        if (const char* v = getenv(name.c_str())) w += v;
        continue;
      }
      w += c;
      ++s;
    }
    if (count == n) return w.substr(0, strlen(w.c_str())); // step 5; an escaped NUL ends it
    if (ends_text) return std::nullopt;
    if (member(delims, *s)) ++s;
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::init(argc, argv, "getword", fuzz::policy{});
  setenv("FUZZ_VAR", "value with blanks", 1);
  setenv("FUZZ_PCT", "%FUZZ_VAR%", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  fuzz::target_scope scope;
  const int options = data[0] & 7;
  size_t dlen = data[1] & 0x0f;
  size_t slen = data[1] >> 4;
  size_t pos = 2;
  std::string delims = fuzz::text_of(data + pos, size - pos, dlen);
  pos += std::min(dlen, size - pos);
  std::string skip = fuzz::text_of(data + pos, size - pos, slen);
  pos += std::min(slen, size - pos);
  std::string text = fuzz::text_of(data + pos, size - pos, 4096);

  int words = 0;
  for (int n = 1; n <= MAX_WORDS; ++n) {
    std::optional<std::string> w = getwordx2(text.c_str(), n, options, delims.c_str(), skip.c_str());
    if (w != model_word(text, n, options, delims, skip))
      fuzz::finding("word %d: the tokenizer and its rules disagree", n);
    if (!w) break;
    ++words;
    if (!(options & WORD_EXPAND_ENV) && w->size() > text.size())
      fuzz::finding("word %d longer than the text", n);
    if ((options & WORD_NO_ESCAPES) && !(options & WORD_EXPAND_ENV) &&
        w->find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
      fuzz::finding("word %d holds a line end without an escape", n);
  }
  std::vector<std::string> all = getwords(text.c_str(), options, delims.c_str(), skip.c_str());
  if (words < MAX_WORDS && all.size() != static_cast<size_t>(words))
    fuzz::finding("getwords found %zu words, getwordx2 %d", all.size(), words);
  for (int n = 1; n <= words && n <= static_cast<int>(all.size()); ++n)
    if (all[n - 1] != *getwordx2(text.c_str(), n, options, delims.c_str(), skip.c_str()))
      fuzz::finding("getwords and getwordx2 disagree on word %d", n);
  for (int n = words + 1; n <= words + 3 && n <= MAX_WORDS; ++n)
    if (getwordx2(text.c_str(), n, options, delims.c_str(), skip.c_str()))
      fuzz::finding("word %d exists after word %d is missing", n, words + 1);
  if (getwordx2(text.c_str(), 0, options, delims.c_str(), skip.c_str()))
    fuzz::finding("a word 0");

  for (int n = 1; n <= 4; ++n) {
    auto a = getword(text.c_str(), n);
    auto b = getwordx2(text.c_str(), n, WORD_EXPAND_ENV | WORD_COMMENTS, CFG_BLANKS, CFG_BLANKS);
    if (a != b) fuzz::finding("getword and getwordx2 disagree on word %d", n);
    if (!a) break;
  }
  return 0;
}
