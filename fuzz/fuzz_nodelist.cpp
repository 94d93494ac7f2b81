// fuzz_nodelist - a nodelist file read at start, and the lookups of its nodes
//
// Input: the text of the file. It is read the way the daemon reads it (keyword nodelist
// with a ".*" name, then the node table's lookup), and once more line by line. Checks:
// the table holds exactly the first entry of each address that has hosts or is Pvt, Hold
// or Down, with its kind and host lists; every host list word is a host (a name, an IPv4
// address or a bracketed IPv6 address) with an optional port 1..65535; the counts match the
// lines before a Ctrl-Z; a lookup of such a node gives it the nodelist's hosts.
#include <arpa/inet.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "config/ftnnode.hpp"
#include "config/nodelist.hpp"
#include "support.hpp"

namespace {

constexpr size_t LOOKUPS = 20; // node table lookups per input

bool is_port(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  int v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}

// good_word - host[:port] or [v6][:port], the host at most 63 characters of a name's
// characters (or an address).
bool good_word(std::string_view w) {
  std::string_view host = w, port;
  if (!w.empty() && w.front() == '[') {
    size_t close = w.find(']');
    if (close == std::string_view::npos) return false;
    std::string v6(w.substr(1, close - 1));
    unsigned char out[16];
    if (inet_pton(AF_INET6, v6.c_str(), out) != 1) return false;
    std::string_view rest = w.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !is_port(rest.substr(1)))) return false;
    return true;
  }
  if (size_t colon = w.find(':'); colon != std::string_view::npos) {
    host = w.substr(0, colon);
    port = w.substr(colon + 1);
    if (!is_port(port)) return false;
  }
  if (host.empty() || host.size() > 63) return false;
  for (char c : host)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
  return true;
}

void check_list(std::string_view list, const char* what, const std::string& line) {
  if (list.empty()) return;
  size_t at = 0;
  for (;;) {
    size_t end = list.find(',', at);
    std::string_view w = list.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (!good_word(w))
      fuzz::finding("line `%s': %s word `%.*s' is no host", line.c_str(), what, static_cast<int>(w.size()), w.data());
    if (end == std::string_view::npos) return;
    at = end + 1;
  }
}

bool kept(const nodelist_line& e) {
  return !e.hosts.empty() || !e.tls_hosts.empty() || e.kind == nl_kind::pvt ||
         e.kind == nl_kind::on_hold || e.kind == nl_kind::down;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::init(argc, argv, "nodelist", fuzz::policy{});
  fuzz::make_dir(fuzz::in_root("nodelist"));
  fuzz::make_dir(fuzz::in_root("out"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz::write_file(fuzz::in_root("nodelist/nodelist.123"), text);
  fuzz::load_config("sysname s\nsysop s\nlocation l\nnodeinfo n\n"
                    "domain fidonet " + fuzz::in_root("out") + " 2\naddress 2:5020/1\n"
                    "nodelist fidonet " + fuzz::in_root("nodelist/nodelist.*") + "\n");

  fuzz::target_scope scope;
  nodelist_table table;
  table.parse(text, "nodelist", 2);

  // the same lines, one by one: the first entry of each address
  std::map<std::tuple<int, int, int>, nodelist_line> first;
  std::map<std::tuple<int, int, int>, std::string> first_text;
  nodelist_parser parser(2);
  size_t entries = 0, bad = 0;
  std::string_view rest = text.substr(0, text.find('\x1a'));
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view one = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    nodelist_line e;
    const char* reason = nullptr;
    int rc = parser.line(one, &e, &reason);
    if (rc < 0 && !reason) fuzz::finding("a malformed line without a reason");
    bad += rc < 0;
    if (rc != 1) continue;
    ++entries;
    const std::string line(one);
    check_list(e.hosts, "IBN", line);
    check_list(e.tls_hosts, "IBS", line);
    if (e.zone < 1 || e.zone > 65535 || e.net < 0 || e.net > 65535 || e.node < 0 || e.node > 65535)
      fuzz::finding("line `%s': address %d:%d/%d out of range", line.c_str(), e.zone, e.net, e.node);
    if (kept(e) && first.emplace(std::tuple{e.zone, e.net, e.node}, e).second)
      first_text.emplace(std::tuple{e.zone, e.net, e.node}, line);
  }
  if (table.entries() != entries || table.bad_lines() != bad)
    fuzz::finding("%zu entries and %zu bad lines, not %zu and %zu", table.entries(), table.bad_lines(),
                  entries, bad);
  if (table.stored() != first.size())
    fuzz::finding("%zu entries kept, not %zu", table.stored(), first.size());

  size_t looked = 0;
  for (const auto& [key, e] : first) {
    const std::string& line = first_text[key];
    auto [zone, net, node] = key;
    auto hit = table.find(zone, net, node);
    if (!hit || hit->kind != e.kind || hit->hosts != e.hosts || hit->tls_hosts != e.tls_hosts)
      fuzz::finding("line `%s': not what the table holds for %d:%d/%d", line.c_str(), zone, net, node);
    if (looked++ >= LOOKUPS) continue;
    ftnaddress fa{};
    strcpy(fa.domain, "fidonet");
    fa.zone = zone;
    fa.net = net;
    fa.node = node;
    node_info* n = get_node_info(&fa);
    const bool callable = !e.hosts.empty() || !e.tls_hosts.empty() || e.kind == nl_kind::pvt ||
                          e.kind == nl_kind::on_hold || e.kind == nl_kind::down;
    if (!callable) {
      if (n) fuzz::finding("line `%s': a node record with nothing to call it by", line.c_str());
      continue;
    }
    // IBS hosts are called inside TLS and take the place of the plain ones
    const bool tls = !e.tls_hosts.empty();
    const std::string want = tls ? e.tls_hosts : e.hosts.empty() ? "-" : e.hosts;
    if (!n || !n->host_list || *n->host_list != want || n->nodelist_kind != static_cast<char>(e.kind) ||
        (tls && n->tls_mode != 1))
      fuzz::finding("line `%s': the node's hosts are not the nodelist's", line.c_str());
  }
  return 0;
}
