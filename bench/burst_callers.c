/* burst_callers.c - many kestp callers at once, for the burst row.
 *
 *   burst_callers PORT N FILE...
 *
 * Forks N callers; once all of them are ready (forked, files in memory), they
 * are let go together by one byte each from a pipe, and each calls 127.0.0.1:PORT as
 * 2:5020/<1000+i>@fidonet without a password, sends FILE... under the names
 * b<iii>-<k>.bin (time 1700000000), checks an M_GOT for each and ends the session after
 * the second batch, reading until the remote closes. Prints the seconds from the release
 * to the last caller's end and the number of callers that failed (each failure's reason
 * goes to stderr).
 *
 * Only what such a caller needs of the protocol: a banner, the login, M_FILE and data
 * frames of up to 32767 bytes, M_EOB twice, and reading M_OK, M_GOT, M_EOB (M_NUL, M_ADR
 * and others are read past; M_ERR, M_BSY or anything unexpected fails the call).
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { M_NUL, M_ADR, M_PWD, M_FILE, M_OK, M_EOB, M_GOT, M_ERR, M_BSY, M_GET, M_SKIP };
enum { MAX_FILES = 16, BLOCK = 32767 };

static struct {
  unsigned char *data;
  size_t size;
} files[MAX_FILES];
static int nfiles;

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static void fail(int i, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "caller %d: ", i);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
  _exit(1);
}

/* out - the frames of one caller, written in as few writes as they fill */
static unsigned char out[1 << 20];
static size_t out_len;

static void flush_out(int s, int i) {
  size_t off = 0;
  while (off < out_len) {
    ssize_t w = write(s, out + off, out_len - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) fail(i, "write: %s", strerror(errno));
    off += (size_t)w;
  }
  out_len = 0;
}

static void frame(int s, int i, int command, const void *body, size_t n) {
  size_t len = n + (command >= 0 ? 1 : 0);
  if (out_len + len + 2 > sizeof out) flush_out(s, i);
  out[out_len++] = (unsigned char)((command >= 0 ? 0x80 : 0) | len >> 8);
  out[out_len++] = (unsigned char)(len & 0xff);
  if (command >= 0) out[out_len++] = (unsigned char)command;
  memcpy(out + out_len, body, n);
  out_len += n;
}

static void command(int s, int i, int code, const char *fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  frame(s, i, code, text, (size_t)n);
}

/* in - what was read of the remote's frames */
static unsigned char in[1 << 16];
static size_t in_pos, in_len;

static int fill(int s) {
  if (in_pos > 0) {
    memmove(in, in + in_pos, in_len - in_pos);
    in_len -= in_pos;
    in_pos = 0;
  }
  for (;;) {
    ssize_t r = read(s, in + in_len, sizeof in - in_len);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return 0;
    in_len += (size_t)r;
    return 1;
  }
}

/* next_command - the next command frame (data frames are not expected); its code, the
 * text in text. -1 at the remote's close. */
static int next_command(int s, int i, char *text, size_t room) {
  while (in_len - in_pos < 2)
    if (!fill(s)) return -1;
  size_t len = ((size_t)in[in_pos] & 0x7f) << 8 | in[in_pos + 1];
  int is_command = in[in_pos] & 0x80;
  while (in_len - in_pos < 2 + len)
    if (!fill(s)) fail(i, "connection closed inside a frame");
  const unsigned char *body = in + in_pos + 2;
  in_pos += 2 + len;
  if (!is_command) fail(i, "a data frame from the answering side");
  if (len == 0) fail(i, "an empty command frame");
  size_t n = len - 1 < room - 1 ? len - 1 : room - 1;
  memcpy(text, body + 1, n);
  text[n] = '\0';
  return body[0];
}

static void call(int port, int i) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) fail(i, "socket: %s", strerror(errno));
  struct sockaddr_in sa = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, (struct sockaddr *)&sa, sizeof sa) != 0) fail(i, "connect: %s", strerror(errno));
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  command(s, i, M_NUL, "SYS burst caller %d", i);
  command(s, i, M_NUL, "ZYZ nobody");
  command(s, i, M_NUL, "LOC example");
  command(s, i, M_NUL, "NDL TCP,IBN");
  command(s, i, M_NUL, "VER kest-burst/1.0 kestp/1.1");
  command(s, i, M_ADR, "2:5020/%d@fidonet", 1000 + i);
  command(s, i, M_PWD, "-");
  flush_out(s, i);
  char text[1024];
  for (;;) {
    int c = next_command(s, i, text, sizeof text);
    if (c == M_OK) break;
    if (c < 0) fail(i, "closed before M_OK");
    if (c == M_ERR || c == M_BSY) fail(i, "refused: %s", text);
  }
  for (int k = 0; k < nfiles; ++k) {
    command(s, i, M_FILE, "b%03d-%d.bin %zu 1700000000 0", i, k, files[k].size);
    for (size_t off = 0; off < files[k].size; off += BLOCK) {
      size_t n = files[k].size - off < BLOCK ? files[k].size - off : BLOCK;
      frame(s, i, -1, files[k].data + off, n);
    }
  }
  command(s, i, M_EOB, "%s", "");
  flush_out(s, i);
  int gots = 0, eobs = 0, second_sent = 0;
  while (!(second_sent && eobs >= 2)) {
    int c = next_command(s, i, text, sizeof text);
    if (c < 0) fail(i, "closed with %d M_GOTs and %d M_EOBs", gots, eobs);
    if (c == M_GOT) {
      char want[64];
      snprintf(want, sizeof want, "b%03d-%d.bin", i, gots);
      if (strncmp(text, want, strlen(want)) != 0) fail(i, "M_GOT %s, %s expected", text, want);
      ++gots;
    } else if (c == M_EOB) {
      ++eobs;
    } else if (c != M_NUL && c != M_ADR) {
      fail(i, "unexpected command %d: %s", c, text);
    }
    if (!second_sent && gots == nfiles && eobs >= 1) { /* the second batch: nothing to send */
      command(s, i, M_EOB, "%s", "");
      flush_out(s, i);
      second_sent = 1;
    }
  }
  shutdown(s, SHUT_WR);
  while (fill(s)) in_pos = in_len; /* until the remote closes */
  close(s);
  _exit(0);
}

static void load(const char *path, int k) {
  int fd = open(path, O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    perror(path);
    exit(2);
  }
  files[k].size = (size_t)st.st_size;
  files[k].data = malloc(files[k].size ? files[k].size : 1);
  size_t got = 0;
  while (got < files[k].size) {
    ssize_t r = read(fd, files[k].data + got, files[k].size - got);
    if (r <= 0) {
      perror(path);
      exit(2);
    }
    got += (size_t)r;
  }
  close(fd);
}

int main(int argc, char **argv) {
  if (argc < 4 || argc - 3 > MAX_FILES) {
    fprintf(stderr, "usage: burst_callers PORT N FILE...\n");
    return 2;
  }
  int port = atoi(argv[1]), n = atoi(argv[2]);
  nfiles = argc - 3;
  for (int k = 0; k < nfiles; ++k) load(argv[3 + k], k);
  int go[2], ready[2];
  if (pipe(go) != 0 || pipe(ready) != 0) return 2;
  for (int i = 0; i < n; ++i) {
    pid_t pid = fork();
    if (pid < 0) {
      perror("fork");
      return 2;
    }
    if (pid == 0) {
      close(go[1]);
      close(ready[0]);
      char c = 'r';
      if (write(ready[1], &c, 1) != 1) _exit(1);
      if (read(go[0], &c, 1) != 1) _exit(1);
      call(port, i);
    }
  }
  close(ready[1]);
  for (int i = 0; i < n; ++i) {
    char c;
    if (read(ready[0], &c, 1) != 1) return 2;
  }
  double t0 = now();
  for (int left = n; left > 0;) {
    static char bytes[4096];
    int k = left < (int)sizeof bytes ? left : (int)sizeof bytes;
    memset(bytes, 'g', (size_t)k);
    ssize_t w = write(go[1], bytes, (size_t)k);
    if (w <= 0) return 2;
    left -= (int)w;
  }
  int failed = 0, status;
  while (wait(&status) > 0)
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  printf("%.3f %d\n", now() - t0, failed);
  return 0;
}
