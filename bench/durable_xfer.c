/* durable_xfer.c - reference for many small files: the same durability a kestd receiver
 * gives, with nothing else around it.
 *
 *   durable_xfer recv PORT DIR      accept one connection on 127.0.0.1:PORT, store its files
 *   durable_xfer send PORT DIR      send every regular file of DIR to 127.0.0.1:PORT
 *
 * Stream: per file a 2-byte name length, the name, a 4-byte size (both big-endian), the
 * bytes. The receiver writes each file under a temporary name, calls syncfs once per 32
 * files (and at the end), and only then renames those files into place, so no file is
 * visible under its own name before its bytes are on the disk; then it flushes the
 * directory, so the names are on the disk too before it would confirm the group.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

enum { GROUP = 32, NAME_MAX_LEN = 255 };

static void die(const char *what) {
  perror(what);
  exit(1);
}

/* read_full - exactly n bytes from a buffered socket reader; 0 at a clean end. */
static unsigned char rbuf[1 << 16];
static size_t rpos, rlen;
static int read_full(int fd, void *dst, size_t n) {
  unsigned char *p = dst;
  size_t got = 0;
  while (got < n) {
    if (rpos == rlen) {
      ssize_t r = read(fd, rbuf, sizeof rbuf);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) die("read");
      if (r == 0) {
        if (got == 0) return 0;
        fprintf(stderr, "short stream\n");
        exit(1);
      }
      rpos = 0;
      rlen = (size_t)r;
    }
    size_t take = rlen - rpos < n - got ? rlen - rpos : n - got;
    memcpy(p + got, rbuf + rpos, take);
    rpos += take;
    got += take;
  }
  return 1;
}

static void write_full(int fd, const void *src, size_t n) {
  const unsigned char *p = src;
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) die("write");
    p += w;
    n -= (size_t)w;
  }
}

struct pending {
  char tmp[32];
  char name[NAME_MAX_LEN + 1];
};

/* settle - make the group durable, give its files their names, make the names durable. */
static void settle(int dirfd, struct pending *group, int n) {
  if (n == 0) return;
  if (syncfs(dirfd) != 0) die("syncfs");
  for (int i = 0; i < n; i++)
    if (renameat(dirfd, group[i].tmp, dirfd, group[i].name) != 0) die("rename");
  if (fsync(dirfd) != 0) die("fsync");
}

static int do_recv(int port, const char *dir) {
  int dirfd = open(dir, O_RDONLY | O_DIRECTORY);
  if (dirfd < 0) die(dir);
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in sa = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ls, (struct sockaddr *)&sa, sizeof sa) != 0 || listen(ls, 1) != 0) die("listen");
  printf("ready\n");
  fflush(stdout);
  int s = accept(ls, NULL, NULL);
  if (s < 0) die("accept");
  struct pending group[GROUP];
  int n = 0;
  unsigned long seq = 0;
  static unsigned char data[1 << 20];
  for (;;) {
    unsigned char hdr[2];
    if (!read_full(s, hdr, 2)) break;
    size_t nl = (size_t)hdr[0] << 8 | hdr[1];
    if (nl == 0 || nl > NAME_MAX_LEN) die("name length");
    struct pending *p = &group[n];
    read_full(s, p->name, nl);
    p->name[nl] = '\0';
    unsigned char sz[4];
    read_full(s, sz, 4);
    size_t left = (size_t)sz[0] << 24 | (size_t)sz[1] << 16 | (size_t)sz[2] << 8 | sz[3];
    snprintf(p->tmp, sizeof p->tmp, ".tmp%08lx", seq++);
    int fd = openat(dirfd, p->tmp, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) die("open");
    while (left > 0) {
      size_t take = left < sizeof data ? left : sizeof data;
      read_full(s, data, take);
      write_full(fd, data, take);
      left -= take;
    }
    if (close(fd) != 0) die("close");
    if (++n == GROUP) {
      settle(dirfd, group, n);
      n = 0;
    }
  }
  settle(dirfd, group, n);
  close(s);
  return 0;
}

static int do_send(int port, const char *dir) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sa = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, (struct sockaddr *)&sa, sizeof sa) != 0) die("connect");
  DIR *d = opendir(dir);
  if (!d) die(dir);
  int dfd = dirfd(d);
  static unsigned char out[1 << 16];
  static unsigned char data[1 << 16];
  size_t used = 0;
  struct dirent *e;
  while ((e = readdir(d)) != NULL) {
    if (e->d_name[0] == '.') continue;
    int fd = openat(dfd, e->d_name, O_RDONLY);
    if (fd < 0) die(e->d_name);
    struct stat st;
    if (fstat(fd, &st) != 0) die("fstat");
    if (!S_ISREG(st.st_mode)) {
      close(fd);
      continue;
    }
    size_t nl = strlen(e->d_name);
    uint32_t size = (uint32_t)st.st_size;
    unsigned char hdr[2 + NAME_MAX_LEN + 4];
    hdr[0] = (unsigned char)(nl >> 8);
    hdr[1] = (unsigned char)nl;
    memcpy(hdr + 2, e->d_name, nl);
    hdr[2 + nl] = (unsigned char)(size >> 24);
    hdr[3 + nl] = (unsigned char)(size >> 16);
    hdr[4 + nl] = (unsigned char)(size >> 8);
    hdr[5 + nl] = (unsigned char)size;
    size_t hl = nl + 6;
    if (used + hl > sizeof out) {
      write_full(s, out, used);
      used = 0;
    }
    memcpy(out + used, hdr, hl);
    used += hl;
    for (;;) {
      ssize_t r = read(fd, data, sizeof data);
      if (r < 0) die("read");
      if (r == 0) break;
      if (used + (size_t)r > sizeof out) {
        write_full(s, out, used);
        used = 0;
      }
      memcpy(out + used, data, (size_t)r);
      used += (size_t)r;
    }
    close(fd);
  }
  write_full(s, out, used);
  closedir(d);
  close(s);
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: durable_xfer recv|send PORT DIR\n");
    return 2;
  }
  int port = atoi(argv[2]);
  if (strcmp(argv[1], "recv") == 0) return do_recv(port, argv[3]);
  if (strcmp(argv[1], "send") == 0) return do_send(port, argv[3]);
  fprintf(stderr, "usage: durable_xfer recv|send PORT DIR\n");
  return 2;
}
