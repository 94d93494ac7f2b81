// crypt_bench.cpp - decrypt_buf against the bound of its dependency chain.
//
// crypt_bench [MiB]: deciphers MiB mebibytes with decrypt_buf and runs a loop made of the
// chain alone (per byte: a load from a 16 KiB table, an XOR, a multiply and an add, a
// shift, a load from a 256-entry table, an XOR), with nothing computed beside it. Prints
// the best of five runs of each in seconds: "decrypt chain". No deciphering of one chain
// can beat the second figure on this machine.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "protocol/crypt.hpp"

namespace {

constexpr uint32_t MUL = 134775813u;
uint8_t step_low[1 << 14];
uint16_t step_index[256];

// chain - the serial part of deciphering len bytes; returns the final state so the
// compiler keeps it.
__attribute__((noinline)) uint32_t chain(const unsigned char* p, size_t len, uint32_t idx,
                                         uint32_t k1) {
  uint32_t k1_mul = k1 * MUL;
  for (size_t i = 0; i < len; i++) {
    uint32_t low = p[i];
    asm("" : "+r"(low));
    k1 = k1_mul + 1 + (low ^ step_low[idx]) * MUL;
    k1_mul = k1 * MUL;
    idx = ((low << 6) & 0x3fff) ^ step_index[k1 >> 24];
  }
  return idx ^ k1;
}

template <class F> double best_of(int runs, F f) {
  double best = 1e9;
  for (int r = 0; r < runs; r++) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (t < best) best = t;
  }
  return best;
}

} // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  std::mt19937 rng(1);
  for (auto& v : step_low) v = static_cast<uint8_t>(rng());
  for (auto& v : step_index) v = static_cast<uint16_t>(rng() & 0x3fff);
  std::vector<unsigned char> buf(mib << 20);
  for (auto& b : buf) b = static_cast<unsigned char>(rng());

  // Frames of the session's largest data block, as the receiver deciphers them.
  constexpr size_t FRAME = 32767;
  crypt_keys keys;
  init_keys(keys, "bench-secret");
  double dec = best_of(5, [&] {
    for (size_t off = 0; off < buf.size(); off += FRAME)
      decrypt_buf(buf.data() + off, std::min(FRAME, buf.size() - off), keys);
  });
  volatile uint32_t sink = 0;
  double bound = best_of(5, [&] { sink = sink + chain(buf.data(), buf.size(), 1, 2); });
  std::printf("%.4f %.4f\n", dec, bound);
  return 0;
}
