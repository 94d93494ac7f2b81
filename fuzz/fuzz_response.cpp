// fuzz_response - the response list a file-request processor writes
//
// Input: the response list. parse_response must queue, in order, exactly the lines whose
// first word begins with '+', '=' or '-' and names a file after it (a word longer than a
// path can be is passed over whole, never cut into another name), each for the given
// address with flavour 'h', kind 0 and the action of its first character.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "outbound/ftnq.hpp"
#include "events/srif.hpp"
#include "support.hpp"

namespace {

constexpr size_t PATH_CUT = 4094;

struct expected {
  std::string path;
  char action;
};

bool blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// model - the entries the lines ask for, oldest first.
std::vector<expected> model(const std::string& text) {
  std::vector<expected> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    size_t next = j == std::string::npos ? text.size() : j + 1;
    std::string line = text.substr(i, next - i);
    i = next;
    size_t len = 0;
    while (len < line.size() && line[len] && !blank(line[len])) ++len;
    if (len < 2 || len > PATH_CUT) continue;
    char action;
    switch (line[0]) {
    case '+': action = 0; break;
    case '=': action = 'd'; break;
    case '-': action = 'a'; break;
    default: continue;
    }
    out.push_back({line.substr(1, len - 1), action});
  }
  return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::init(argc, argv, "response", fuzz::policy{});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string rsp = fuzz::in_root("list.rsp");
  fuzz::write_file(rsp, text);
  ftnaddress fa;
  parse_ftnaddress("2:5020/2.1@fidonet", &fa);

  fuzz::target_scope scope;
  q_queue q;
  parse_response(q, rsp.c_str(), &fa);
  std::vector<expected> want = model(text);
  if (q.size() != want.size()) fuzz::finding("%zu entries queued, the list asks for %zu", q.size(), want.size());
  size_t n = want.size();
  for (const q_item* e = q.head(); e; e = e->next) {
    const expected& w = want[--n];
    if (w.path != e->path) fuzz::finding("entry `%s' queued as `%s'", w.path.c_str(), e->path);
    if (e->action != w.action || e->flavour != 'h' || e->kind != 0 || e->sent)
      fuzz::finding("entry `%s' with action %d flavour %d kind %d", e->path, e->action, e->flavour, e->kind);
    if (ftnaddress_cmp(&e->addr, &fa) != 0) fuzz::finding("entry `%s' for another address", e->path);
  }
  return 0;
}
