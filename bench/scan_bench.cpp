// scan_bench.cpp - time one outbound scan of the client manager (summary mode).
//
// scan_bench CONFIG: reads the configuration, runs q_scan over every outbound and
// prints the seconds it took, the number of nodes it marked, and the seconds of a second
// scan of the same tree (what the client manager does at every rescan: the records are
// there, only their marks are cleared and set again).
#include <chrono>
#include <cstdio>

#include "config/ftnnode.hpp"
#include "config/readcfg.hpp"
#include "outbound/ftnq.hpp"

namespace {
int count_marked(node_info* n, void* arg) {
  if (n->mail_flavour || n->file_flavour) ++*static_cast<int*>(arg);
  return 0;
}
} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: scan_bench config\n");
    return 2;
  }
  nodes_init();
  readcfg(argv[1]);
  auto t0 = std::chrono::steady_clock::now();
  q_free(Q_SUMMARY);
  q_scan(Q_SUMMARY);
  auto t1 = std::chrono::steady_clock::now();
  int marked = 0;
  foreach_node(count_marked, &marked);
  auto t2 = std::chrono::steady_clock::now();
  q_free(Q_SUMMARY);
  q_scan(Q_SUMMARY);
  auto t3 = std::chrono::steady_clock::now();
  std::printf("%.6f %d %.6f\n", std::chrono::duration<double>(t1 - t0).count(), marked,
              std::chrono::duration<double>(t3 - t2).count());
  return 0;
}
