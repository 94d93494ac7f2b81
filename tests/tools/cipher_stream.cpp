// cipher_stream.cpp - encipher standard input the way one side of a session enciphers
// what it sends, for the cross-check against an independent decrypter.
//
// usage: cipher_stream calling|answering PASSWORD
// The input is enciphered in pieces of growing, uneven sizes with the tx keys that
// key_session gives that side, and written to standard output.
#include <cstdio>
#include <cstring>
#include <vector>

#include "protocol/crypt.hpp"

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "calling") && std::strcmp(argv[1], "answering"))) {
    std::fprintf(stderr, "usage: cipher_stream calling|answering PASSWORD\n");
    return 2;
  }
  crypt_keys tx, rx;
  key_session(tx, rx, argv[2], std::strcmp(argv[1], "calling") == 0);

  std::vector<unsigned char> buf(4096);
  size_t piece = 1;
  for (;;) {
    size_t n = std::fread(buf.data(), 1, piece, stdin);
    if (n == 0) break;
    encrypt_buf(buf.data(), n, tx);
    if (std::fwrite(buf.data(), 1, n, stdout) != n) return 1;
    piece = piece * 5 % buf.size() + 1;
  }
  if (std::ferror(stdin)) return 1;
  return std::fflush(stdout) == 0 ? 0 : 1;
}
