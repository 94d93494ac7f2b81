// fuzz_getword - the word tokenizer with any options, delimiters and skip set
//
// Input: byte 0 the options (low three bits), byte 1 the lengths of the delimiter set
// (low nibble) and of the skip set (high nibble), then those two sets, then the text.
// Every word up to the first missing one is taken. Words exist in an unbroken run from
// word 1; without variables a word is never longer than the text; a word never holds a
// line end unless an escape made it; the configuration's own reader (getword) agrees
// with getwordx2 called the way it documents.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "config/getw.hpp"
#include "support.hpp"

namespace {

constexpr int MAX_WORDS = 64;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::init("getword", fuzz::policy{});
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
    if (!w) break;
    ++words;
    if (!(options & WORD_EXPAND_ENV) && w->size() > text.size())
      fuzz::finding("word %d longer than the text", n);
    if ((options & WORD_NO_ESCAPES) && !(options & WORD_EXPAND_ENV) &&
        w->find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
      fuzz::finding("word %d holds a line end without an escape", n);
  }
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
