// fuzz_flo - flow-file lines and their path translation
//
// Input: byte 0 the number of translation rules (0 to 3, low two bits), then for each
// rule its `from' and `to' texts, each ended by a NUL, then the flow file. Every line
// read_flo_line hands out must name a path of at most 4094 characters without trailing
// white space, with one of the three actions, and come from a line that is not done;
// lines come out in order and at most one per line of the file. trans_flo_line must give
// nothing without rules and, with one rule, what the documented replacement gives (every
// case-insensitive occurrence, a mismatch starting the search again at the next character,
// the scan going on right after the inserted text), cut to 4094 characters.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "config/readcfg.hpp"
#include "config/settings.hpp"
#include "outbound/readflo.hpp"
#include "support.hpp"

namespace {

constexpr size_t PATH_CUT = 4094;

// model_ed - the replacement as its rules describe it.
std::string model_ed(const std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  std::string out;
  size_t start = 0; // where the current candidate occurrence began in text
  size_t k = 0;     // characters of `from' matched so far
  for (size_t i = 0; i < text.size(); ++i) {
    if (tolower(static_cast<unsigned char>(text[i])) == tolower(static_cast<unsigned char>(from[k]))) {
      if (k == 0) start = i;
      if (++k == from.size()) {
        out.append(to);
        k = 0;
      }
      continue;
    }
    if (k > 0) out.append(text, start, i - start); // the partial occurrence stays
    k = 0;
    out += text[i]; // the mismatching character is not tried as a new start
  }
  if (k > 0) out.append(text, start, std::string::npos);
  return out;
}

std::string next_cstr(const uint8_t*& p, const uint8_t* end) {
  std::string s;
  while (p < end && *p) s += static_cast<char>(*p++);
  if (p < end) ++p;
  return s;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::init(argc, argv, "flo", fuzz::policy{});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzz::target_scope scope;
  readcfg_reset();
  const uint8_t* p = data + 1;
  const uint8_t* end = data + size;
  std::vector<std::pair<std::string, std::string>> rules;
  for (int i = 0; i < (data[0] & 3); ++i) {
    std::string from = next_cstr(p, end);
    std::string to = next_cstr(p, end);
    rf_rule_add(from.c_str(), to.c_str());
    rules.emplace_back(from, to);
  }
  const std::string flo(reinterpret_cast<const char*>(p), static_cast<size_t>(end - p));

  // lines of the file that could name a path: not empty after trimming, not done
  size_t candidates = 0;
  for (size_t i = 0; i <= flo.size();) {
    size_t j = flo.find('\n', i);
    if (j == std::string::npos) j = flo.size();
    std::string line = flo.substr(i, j - i);
    size_t n = line.size();
    while (n > 0 && isspace(static_cast<unsigned char>(line[n - 1]))) --n;
    if (n > 0 && line[0] != '~') ++candidates;
    i = j + 1;
  }

  FILE* f = fmemopen(const_cast<char*>(flo.data()), flo.size(), "r");
  if (!f) return 0; // an empty buffer cannot be opened
  char path[MAXPATHLEN_K + 8];
  size_t got = 0;
  for (;;) {
    char action = 'X';
    memset(path, 'X', sizeof path);
    if (!read_flo_line(path, &action, f)) break;
    if (++got > candidates) fuzz::finding("more paths than lines that name one");
    size_t len = strnlen(path, sizeof path);
    if (len > PATH_CUT) fuzz::finding("a path of %zu characters", len);
    if (len == 0 && action == 0) fuzz::finding("an empty path");
    if (len > 0 && isspace(static_cast<unsigned char>(path[len - 1]))) fuzz::finding("trailing white space kept");
    if (action != 0 && action != 'd' && action != 't') fuzz::finding("action %d", action);

    std::optional<std::string> t = trans_flo_line(path);
    if (rules.empty() != !t) fuzz::finding("a translation without rules, or none with rules");
    if (t && t->size() > PATH_CUT) fuzz::finding("a translated path of %zu characters", t->size());
    if (rules.size() == 1) {
      std::string expect = model_ed(std::string(path, len), rules[0].first, rules[0].second);
      if (expect.size() > PATH_CUT) expect.resize(PATH_CUT);
      if (*t != expect)
        fuzz::finding("`%s' with the rule `%s' -> `%s' became `%s', not `%s'", path,
                      rules[0].first.c_str(), rules[0].second.c_str(), t->c_str(), expect.c_str());
    }
  }
  fclose(f);
  readcfg_reset();
  return 0;
}
