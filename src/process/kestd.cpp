// kestd.cpp - command line and start-up (being written).
#include <cstdio>

int kestd_main(int, char**) {
  std::fputs("kestd: not built yet\n", stderr);
  return 1;
}
