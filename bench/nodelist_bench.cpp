// nodelist_bench.cpp - time reading one nodelist and looking every node of it up.
//
// nodelist_bench FILE: reads FILE as the nodelist of a domain (as at start-up), then looks
// up every address from 1:1/0 to the last one listed. Prints the seconds of the read, the
// entries read, the nanoseconds per lookup, and the peak resident size in kB before and
// after the read.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/ftndom.hpp"
#include "config/nodelist.hpp"

namespace {

// peak_kb - the process's peak resident size so far (VmHWM).
long peak_kb() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
  std::fclose(f);
  return kb;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: nodelist_bench file\n");
    return 2;
  }
  add_domain("fidonet", "/nonexistent", "outbound", 2, nullptr);
  const std::string line = std::string("nodelist fidonet ") + argv[1];
  read_nodelist(nullptr, line.c_str());
  const long before = peak_kb();
  auto t0 = std::chrono::steady_clock::now();
  nodelist_load();
  auto t1 = std::chrono::steady_clock::now();
  const long after = peak_kb();

  // every net of zone 2 from 5000 up, nodes 0..999: hits and misses alike
  ftnaddress fa{};
  std::strcpy(fa.domain, "fidonet");
  fa.zone = 2;
  long found = 0, looked = 0;
  auto t2 = std::chrono::steady_clock::now();
  for (fa.net = 5000; fa.net < 5100; ++fa.net)
    for (fa.node = 0; fa.node < 1000; ++fa.node, ++looked)
      found += nodelist_lookup(&fa).has_value();
  auto t3 = std::chrono::steady_clock::now();
  std::printf("%.4f %ld %.1f %ld %ld %ld\n", std::chrono::duration<double>(t1 - t0).count(),
              static_cast<long>(found), std::chrono::duration<double, std::nano>(t3 - t2).count() / looked,
              before, after, looked);
  return 0;
}
