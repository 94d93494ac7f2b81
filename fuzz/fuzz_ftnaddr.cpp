// fuzz_ftnaddr - parse_ftnaddress on any text, and what follows from a parse
//
// Input: the address text (up to the first NUL); after that NUL, a second text that is
// parsed too, for the ordering checks. With two configured domains and an alias, a
// parsed address must keep the invariants of the record, print into its buffer, read
// back from its text form as the same address, and order consistently; completion,
// the host name and the outbound name must stay within their buffers.
#include <cstdint>
#include <cstring>
#include <string>

#include "ftn/ftnaddr.hpp"
#include "support.hpp"

namespace {

bool same(const ftnaddress& a, const ftnaddress& b) {
  return strcmp(a.domain, b.domain) == 0 && a.zone == b.zone && a.net == b.net &&
         a.node == b.node && a.point == b.point;
}

int sign(int v) { return (v > 0) - (v < 0); }

// check_parsed - the record a successful parse leaves.
void check_parsed(const char* text, const ftnaddress& fa) {
  if (fa.point == -1) fuzz::finding("`%s': point -1 after a parse", text);
  if (fa.node == -1 && !strchr(text, '.'))
    fuzz::finding("`%s': neither node nor point", text);
  if (fa.domain[0] && fa.zone == -1) fuzz::finding("`%s': domain without zone", text);
  if (fa.zone != -1 && fa.net == -1) fuzz::finding("`%s': zone without net", text);
  if (fa.net != -1 && fa.node == -1) fuzz::finding("`%s': net without node", text);
  if (strnlen(fa.domain, sizeof fa.domain) >= sizeof fa.domain)
    fuzz::finding("`%s': domain not terminated", text);

  char buf[FTNADDR_STR_SIZE + 16];
  memset(buf, 'X', sizeof buf);
  ftnaddress_to_str(buf, &fa);
  if (strnlen(buf, FTNADDR_STR_SIZE) >= FTNADDR_STR_SIZE)
    fuzz::finding("`%s': text form longer than its buffer", text);
  ftnaddress back;
  if (!parse_ftnaddress(buf, &back)) fuzz::finding("`%s' prints as `%s', which does not parse", text, buf);
  if (!same(fa, back)) fuzz::finding("`%s' prints as `%s', which parses differently", text, buf);
  if (ftnaddress_cmp(&fa, &back) != 0) fuzz::finding("`%s': not equal to its own text form", text);

  ftnaddress full = fa;
  exp_ftnaddress(&full);
  if (full.zone == -1 || full.net == -1 || full.node == -1 || !full.domain[0])
    fuzz::finding("`%s': not complete after exp_ftnaddress", text);
  char host[FTNADDR_HOSTNAME_SIZE + 16];
  memset(host, 'X', sizeof host);
  ftnaddress_to_domain(host, &full);
  if (strnlen(host, FTNADDR_HOSTNAME_SIZE) >= FTNADDR_HOSTNAME_SIZE)
    fuzz::finding("`%s': host name longer than its buffer", text);
  static char file[FTNADDR_FILENAME_SIZE];
  ftnaddress_to_filename(file, &full);
  if (strnlen(file, sizeof file) >= sizeof file) fuzz::finding("`%s': outbound name too long", text);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::init(argc, argv, "ftnaddr", fuzz::policy{});
  fuzz::make_dir(fuzz::in_root("out"));
  fuzz::load_config("sysname s\nsysop s\nlocation l\nnodeinfo n\n"
                    "domain fidonet " + fuzz::in_root("out/fidonet") + " 2\n"
                    "domain othernet " + fuzz::in_root("out/other") + " 4096\n"
                    "domain fido alias-for fidonet\n"
                    "address 2:5020/1@fidonet 4096:1/2.3@othernet\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::target_scope scope;
  std::string first = fuzz::text_of(data, size, 256);
  std::string second;
  if (first.size() < size) second = fuzz::text_of(data + first.size() + 1, size - first.size() - 1, 256);

  ftnaddress a;
  int ok_a = parse_ftnaddress(first.c_str(), &a);
  if (ok_a) check_parsed(first.c_str(), a);
  ftnaddress b;
  int ok_b = parse_ftnaddress(second.c_str(), &b);
  if (ok_b) check_parsed(second.c_str(), b);
  if (ok_a && ok_b) {
    int ab = ftnaddress_cmp(&a, &b);
    int ba = ftnaddress_cmp(&b, &a);
    if (sign(ab) != -sign(ba)) fuzz::finding("`%s' and `%s' order both ways", first.c_str(), second.c_str());
    if ((ab == 0) != same(a, b) && strcasecmp(a.domain, b.domain) != 0)
      fuzz::finding("`%s' and `%s': equal order, different domains", first.c_str(), second.c_str());
  }
  if (ftnaddress_cmp(nullptr, nullptr) != 0 || (ok_a && ftnaddress_cmp(nullptr, &a) >= 0))
    fuzz::finding("a missing address does not sort first");
  return 0;
}
