/* dir_read.c - the file system's own cost of reading a directory.
 *
 * dir_read DIR: reads DIR with readdir five times in one process and prints the seconds
 * of the fastest pass and the number of entries. The scan rows compare this per-entry
 * figure at two sizes, to tell how much of the scan's growth the file system brings. */
#include <dirent.h>
#include <stdio.h>
#include <time.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: dir_read dir\n");
    return 2;
  }
  double best = 1e9;
  long entries = 0;
  for (int run = 0; run < 5; ++run) {
    double t0 = now();
    DIR* d = opendir(argv[1]);
    if (!d) {
      perror(argv[1]);
      return 1;
    }
    entries = 0;
    while (readdir(d)) ++entries;
    closedir(d);
    double t = now() - t0;
    if (t < best) best = t;
  }
  printf("%.6f %ld\n", best, entries);
  return 0;
}
