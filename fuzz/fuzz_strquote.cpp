// fuzz_strquote - the wire quoting: strdequote undoes strquote, and strdequote of any
// text stays within it
//
// Input: any bytes, NUL included (a wire text holds none, but the quoting works on
// std::string). For every flag combination the quoted form holds no backslash that does
// not start an escape, no control character with bit 1 and no white space with bit 2,
// is at most four times as long, and dequotes to the original. strdequote of the raw
// input is never longer than it, and strwipe leaves no separator or control character.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "support.hpp"
#include "util/tools.hpp"

namespace {

bool hex(char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; }

void check_quoted(const std::string& in, const std::string& q, int flags) {
  if (q.size() > 4 * in.size()) fuzz::finding("strquote(%d) grew more than four times", flags);
  for (size_t i = 0; i < q.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(q[i]);
    if (c == '\\' && !(i + 3 < q.size() && q[i + 1] == 'x' && hex(q[i + 2]) && hex(q[i + 3])))
      fuzz::finding("strquote(%d) left a bare backslash at %zu", flags, i);
    if ((flags & SQ_CNTRL) && (c < 0x20 || c == 0x7f)) fuzz::finding("strquote(%d) left a control character", flags);
    if ((flags & SQ_SPACE) && (c == ' ' || (c >= '\t' && c <= '\r')))
      fuzz::finding("strquote(%d) left white space", flags);
  }
  if (strdequote(q) != in) fuzz::finding("strdequote(strquote(x, %d)) is not x", flags);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::init(argc, argv, "strquote", fuzz::policy{});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::target_scope scope;
  const std::string in(reinterpret_cast<const char*>(data), size);
  for (int flags = 0; flags <= (SQ_CNTRL | SQ_SPACE); ++flags) check_quoted(in, strquote(in, flags), flags);

  std::string d = strdequote(in);
  if (d.size() > in.size()) fuzz::finding("strdequote grew the text");

  std::string text = fuzz::text_of(data, size, 4096);
  strwipe(text);
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '/' || c == '\\' || c == ':') fuzz::finding("strwipe left 0x%02x", u);
  }
  return 0;
}
