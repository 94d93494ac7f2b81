// ftndom.cpp - domains (with their outbounds and default zones) and own addresses
//
// Domains are kept newest first, so the default domain (the first one defined) is the
// last element. An alias always points at a real domain: an alias of an alias is
// resolved to the final domain when it is defined.
#include "config/ftndom.hpp"

#include <sys/stat.h>

#include <deque>

#include "config/getw.hpp"
#include "config/readcfg.hpp"
#include "util/tools.hpp"

domain_info* pDomains = nullptr;
ftnaddress* pAddr = nullptr;
int nAddr = 0;

// real_domain - the domain a configured alias stands for, or the domain itself.
const domain_info* real_domain(const domain_info* d) {
  while (d && d->alias_of) d = d->alias_of;
  return d;
}

namespace {

std::deque<domain_info> domain_store; // stable addresses for the list links
std::vector<ftnaddress> addr_store;

// The domain table as the address functions ask it.
class address_view final : public ftn_domain_table {
public:
  const char* real_name(const char* name) const override {
    const domain_info* d = real_domain(get_domain_info(name));
    return d ? d->name : nullptr;
  }
  bool outbound(const char* name, ftn_outbound* out) const override {
    const domain_info* d = real_domain(get_domain_info(name));
    if (!d) return false;
    out->parent = d->outbound_parent;
    out->name = d->outbound_name;
    out->default_zone.reset();
    if (!d->zones.empty()) out->default_zone = d->zones[0];
    return true;
  }
  const ftnaddress* main_address() const override { return nAddr > 0 ? &pAddr[0] : nullptr; }
};

const address_view address_view_table;

// Installed before main runs, so every address function sees the configured domains.
const bool address_view_installed = (set_ftn_domain_table(&address_view_table), true);

} // namespace

// get_domain_info - the first domain of that name, ignoring case.
domain_info* get_domain_info(const char* name) {
  if (!name) return nullptr;
  for (domain_info* d = pDomains; d; d = d->next)
    if (!o_stricmp(d->name, name)) return d;
  return nullptr;
}

// get_def_domain - the first domain defined, the tail of the list.
domain_info* get_def_domain() {
  domain_info* d = pDomains;
  while (d && d->next) d = d->next;
  return d;
}

// add_domain - a new head of the domain list.
domain_info* add_domain(const char* name, const char* outbound_parent, const char* outbound_name,
                        int zone, domain_info* alias_of) {
  domain_info& d = domain_store.emplace_back();
  strnzcpy(d.name, name, sizeof d.name);
  d.alias_of = alias_of;
  if (!alias_of) {
    d.outbound_parent = outbound_parent ? outbound_parent : ".";
    d.outbound_name = outbound_name ? outbound_name : "";
    d.zones = {zone, 0};
  }
  d.next = pDomains;
  pDomains = &d;
  return &d;
}

// add_own_address - append to pAddr, which may move while the configuration is read.
void add_own_address(const ftnaddress& fa) {
  addr_store.push_back(fa);
  pAddr = addr_store.data();
  nAddr = static_cast<int>(addr_store.size());
}

// own_address_given - whether fa is one of the own addresses read so far.
static bool own_address_given(const ftnaddress& fa) {
  for (const ftnaddress& a : addr_store)
    if (ftnaddress_cmp(&a, &fa) == 0) return true;
  return false;
}

// read_domain_info - domain name path zone | domain name alias-for other
void read_domain_info(const keyword_row*, const char* line) {
  auto name = getword(line, 2);
  auto where = getword(line, 3);
  auto what = getword(line, 4);
  if (!name || !where || !what) Log(0, "%s: %i: domain: not enough args", cfg_path(), cfg_line());

  char cut_name[FTN_DOMAIN_SIZE];
  strnzcpy(cut_name, name->c_str(), sizeof cut_name);
  if (get_domain_info(cut_name))
    Log(0, "%s: %i: %s: duplicate domain", cfg_path(), cfg_line(), name->c_str());

  if (!o_stricmp(where->c_str(), "alias-for")) {
    domain_info* target = get_domain_info(what->c_str());
    if (!target) Log(0, "%s: %i: %s: undefined domain", cfg_path(), cfg_line(), what->c_str());
    while (target->alias_of) target = target->alias_of;
    add_domain(cut_name, nullptr, nullptr, 0, target);
    return;
  }

  long long zone = 0;
  if (!cfg_whole_number(what->c_str(), 1, 65535, &zone))
    Log(0, "%s: %i: invalid zone", cfg_path(), cfg_line());

  std::string path = *where;
  while (!path.empty() && is_sep(path.back())) path.pop_back();
  size_t cut = path.find_last_of("/\\");
  std::string parent, base;
  if (cut == std::string::npos) {
    parent = ".";
    base = path;
  } else {
    base = path.substr(cut + 1);
    parent = path.substr(0, cut);
    while (!parent.empty() && is_sep(parent.back())) parent.pop_back();
    if (parent.empty()) parent = "/"; // an outbound right below the root
  }
  if (base.find('.') != std::string::npos)
    Log(0, "%s: %i: there should be no extension for the base outbound name", cfg_path(),
        cfg_line());
  cfg_warn_relative(path);
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    Log(2, "%s: %i: %s: the outbound directory does not exist", cfg_path(), cfg_line(),
        path.c_str());
  add_domain(cut_name, cut_string(parent, CFG_PATH_CUT).c_str(), base.c_str(),
             static_cast<int>(zone), nullptr);
}

// read_aka_list - address addr ...: 4D at least, the default domain when none is given.
void read_aka_list(const keyword_row*, const char* line) {
  for (int i = 2;; ++i) {
    auto word = getword(line, i);
    if (!word) return;
    ftnaddress fa;
    if (!parse_ftnaddress(word->c_str(), &fa))
      Log(0, "%s: %i: %s: the address cannot be parsed", cfg_path(), cfg_line(), word->c_str());
    if (fa.zone == -1 || fa.net == -1 || fa.node == -1)
      Log(0, "%s: %i: %s: must be at least a 4D address", cfg_path(), cfg_line(), word->c_str());
    if (!fa.domain[0]) {
      if (!pDomains)
        Log(0, "%s: %i: at least one domain must be defined first", cfg_path(), cfg_line());
      strnzcpy(fa.domain, get_def_domain()->name, sizeof fa.domain);
    }
    if (own_address_given(fa)) {
      // presented twice it would only confuse the remote; the first stands
      Log(1, "%s: %i: %s: this address is already given", cfg_path(), cfg_line(), word->c_str());
      continue;
    }
    add_own_address(fa);
  }
}

// ftndom_reset - no domains, no own addresses.
void ftndom_reset() {
  pDomains = nullptr;
  domain_store.clear();
  addr_store.clear();
  pAddr = nullptr;
  nAddr = 0;
}
