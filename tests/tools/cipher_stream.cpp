// cipher_stream.cpp - encipher standard input the way one side of a session enciphers
// what it sends (or, with -d, decipher it the way that side deciphers what it receives),
// for the cross-check against an independent implementation of the cipher.
//
// usage: cipher_stream [-d] calling|answering PASSWORD
// The input is processed in pieces of growing, uneven sizes with the tx keys (-d: the rx
// keys) that key_session gives that side, and written to standard output.
#include <cstdio>
#include <cstring>
#include <vector>

#include "protocol/crypt.hpp"

int main(int argc, char** argv) {
  bool decipher = argc > 1 && std::strcmp(argv[1], "-d") == 0;
  if (decipher) {
    argc--;
    argv++;
  }
  if (argc != 3 || (std::strcmp(argv[1], "calling") && std::strcmp(argv[1], "answering"))) {
    std::fprintf(stderr, "usage: cipher_stream [-d] calling|answering PASSWORD\n");
    return 2;
  }
  crypt_keys tx, rx;
  key_session(tx, rx, argv[2], std::strcmp(argv[1], "calling") == 0);

  std::vector<unsigned char> buf(40000);
  size_t piece = 1;
  for (;;) {
    size_t n = std::fread(buf.data(), 1, piece, stdin);
    if (n == 0) break;
    if (decipher)
      decrypt_buf(buf.data(), n, rx);
    else
      encrypt_buf(buf.data(), n, tx);
    if (std::fwrite(buf.data(), 1, n, stdout) != n) return 1;
    piece = piece * 5 % buf.size() + 1;
  }
  if (std::ferror(stdin)) return 1;
  return std::fflush(stdout) == 0 ? 0 : 1;
}
