// fuzz_status - a link status file read into the queue (q_add_file with kind 's')
//
// Input: the status file. Only a first line (up to 4095 characters) that does not begin
// with white space and holds three words may queue an entry: its path is the first word
// (never empty, never cut into another name), size and time are the decimal values of
// the next two. Anything else leaves the queue as it was.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "outbound/ftnq.hpp"
#include "support.hpp"

namespace {

struct expected {
  bool queued = false;
  std::string path;
  long size = 0;
  long time = 0;
};

// model - what the first line asks for.
expected model(const std::string& text) {
  expected e;
  std::string line = text.substr(0, std::min(text.size(), size_t{4095}));
  if (size_t nl = line.find('\n'); nl != std::string::npos) line.resize(nl + 1);
  line = line.c_str(); // the line ends at a NUL too
  if (line.empty() || isspace(static_cast<unsigned char>(line[0]))) return e;
  std::vector<std::string> words;
  size_t i = 0;
  while (words.size() < 3) {
    while (i < line.size() && isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i >= line.size()) break;
    size_t j = i;
    while (j < line.size() && !isspace(static_cast<unsigned char>(line[j]))) ++j;
    words.push_back(line.substr(i, j - i));
    i = j;
  }
  if (words.size() < 3) return e;
  e.queued = true;
  e.path = words[0];
  e.size = strtol(words[1].c_str(), nullptr, 10);
  e.time = strtol(words[2].c_str(), nullptr, 10);
  return e;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::init(argc, argv, "status", fuzz::policy{});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string stc = fuzz::in_root("139c0002.stc");
  fuzz::write_file(stc, text);
  ftnaddress fa;
  parse_ftnaddress("2:5020/2@fidonet", &fa);

  fuzz::target_scope scope;
  q_queue q;
  q_item* e = q_add_file(q, stc.c_str(), &fa, 'h', 0, 's');
  expected want = model(text);
  if (!want.queued) {
    if (e || !q.empty()) fuzz::finding("queued `%s' from a status the rules refuse", e ? e->path : "?");
    return 0;
  }
  if (!e || q.size() != 1) fuzz::finding("status `%s %ld %ld' not queued", want.path.c_str(), want.size, want.time);
  if (want.path != e->path) fuzz::finding("status path `%s' queued as `%s'", want.path.c_str(), e->path);
  if (e->size != want.size || e->time != want.time)
    fuzz::finding("status `%s': size/time %ld/%ld, not %ld/%ld", e->path, e->size, e->time, want.size, want.time);
  if (e->kind != 's' || e->flavour != 'h' || e->action != 0 || ftnaddress_cmp(&e->addr, &fa) != 0)
    fuzz::finding("status entry with the wrong kind, flavour, action or address");
  return 0;
}
