// fuzz_readcfg - the whole configuration reader on any file
//
// Input: the main configuration file. The sandbox also holds an include file, a passwords
// file and two directories that the input may name. A refused configuration ends through
// a fatal log record (exit status 1), which here ends only the input; a configuration
// that is accepted must leave the settings the final checks promise and every value
// within its bounds. Paths outside the sandbox are refused quietly: a configuration may
// name any file, and this harness must not write there.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/ftndom.hpp"
#include "config/ftnnode.hpp"
#include "config/readcfg.hpp"
#include "config/settings.hpp"
#include "support.hpp"

namespace {

void skeleton() {
  fuzz::make_dir(fuzz::in_root("in"));
  fuzz::make_dir(fuzz::in_root("out"));
  fuzz::write_file(fuzz::in_root("inc.cfg"), "sysop inc\nlocation \"%FUZZ_VAR%\"\ninclude inc2.cfg\n");
  fuzz::write_file(fuzz::in_root("inc2.cfg"), "nodeinfo inc2 # comment\n");
  fuzz::write_file(fuzz::in_root("pw"), "2:5020/2 secret\n  5020/3\tpw2 more\nbogus line\n1 -\n");
}

void terminated(const char* what, const char* s, size_t size) {
  if (strnlen(s, size) >= size) fuzz::finding("%s is not terminated within its buffer", what);
}

// check_accepted - what an accepted configuration guarantees.
void check_accepted() {
  if (!sysname[0] || !sysop[0] || !location[0] || !nodeinfo[0])
    fuzz::finding("accepted without the system description");
  if (nAddr <= 0 || !pDomains) fuzz::finding("accepted without an address or a domain");
  if (!inbound_nonsecure[0]) fuzz::finding("accepted with an empty non-secure inbound");
  terminated("sysname", sysname, SYSINFO_SIZE);
  terminated("sysop", sysop, SYSINFO_SIZE);
  terminated("location", location, SYSINFO_SIZE);
  terminated("nodeinfo", nodeinfo, SYSINFO_SIZE);
  terminated("proxy", proxy, PROXY_SIZE);
  terminated("socks", socks, PROXY_SIZE);
  terminated("root-domain", root_domain, ROOT_DOMAIN_SIZE);
  terminated("iport", siport, PORTNAME_SIZE);
  terminated("oport", soport, PORTNAME_SIZE);
  for (const char* p : {logpath, binlogpath, fdinhist, fdouthist, inbound, inbound_nonsecure,
                        temp_inbound, tfilebox, bfilebox, pid_file})
    if (strnlen(p, MAXPATHLEN_K) > MAXPATHLEN_K - 2) fuzz::finding("a path keeps more than 4094 characters");
  if (oblksize < 128 || oblksize > 32767) fuzz::finding("oblksize %d out of range", oblksize);
  if (tries < 0 || tries > 65535) fuzz::finding("try %d out of range", tries);
  if (rescan_delay < 1 || call_delay < 1 || nettimeout < 1) fuzz::finding("a delay below 1");
  if (iport <= 0 || oport <= 0) fuzz::finding("accepted without ports");
  for (const evt_entry* e = evt_flags; e; e = e->next) {
    for (char c : e->pattern)
      if (isupper(static_cast<unsigned char>(c))) fuzz::finding("event pattern `%s' not lower-cased", e->pattern.c_str());
    if (!e->flag_path == !e->command) fuzz::finding("event rule with both or neither of flag and command");
  }
  for (int i = 0; i < nAddr; ++i)
    if (pAddr[i].zone == -1 || pAddr[i].net == -1 || pAddr[i].node == -1 || !pAddr[i].domain[0])
      fuzz::finding("own address %d not complete", i);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::init(argc, argv, "readcfg", fuzz::policy{fuzz::outside::deny, fuzz::outside::deny, nullptr});
  setenv("FUZZ_VAR", "a b#c", 1);
  // debugcfg prints the configuration; nobody reads it here
  int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, STDOUT_FILENO);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::wipe(fuzz::root());
  skeleton();
  const std::string cfg = fuzz::in_root("kestd.cfg");
  fuzz::write_file(cfg, std::string_view(reinterpret_cast<const char*>(data), size));

  settings_reset();
  readcfg_reset();
  fuzz::quiet_log();
  checkcfg_flag = 1;
  bool accepted = false;
  try {
    fuzz::target_scope scope;
    readcfg(cfg.c_str());
    accepted = true;
  } catch (const fuzz::exit_called& e) {
    if (e.status != 1) fuzz::finding("the reader ended with status %d", e.status);
  }
  fuzz::quiet_log();
  if (accepted) check_accepted();
  return 0;
}
