// ftndom.hpp - the configured domains and the system's own addresses
//
// read_domain_info  keyword `domain name path zone` / `domain name alias-for other`
// read_aka_list     keyword `address addr ...`
// get_domain_info   a domain by name, ignoring case; null when not configured
// get_def_domain    the first domain defined (call only when one exists)
// ftndom_reset      forget every domain and own address (tests)
//
// Diagnostics (fatal, with file and line): "domain: not enough args", "%s: duplicate
// domain", "%s: undefined domain", "invalid zone", "there should be no extension for the
// base outbound name", "%s: the address cannot be parsed", "%s: must be at least a 4D
// address", "at least one domain must be defined first".
#pragma once

#include <string>
#include <vector>

#include "ftn/ftnaddr.hpp"

struct keyword_row;

struct domain_info {
  char name[FTN_DOMAIN_SIZE];
  std::string outbound_parent; // directory holding the outbound ("." when none given)
  std::string outbound_name;   // base name of the outbound directory, no '.'
  std::vector<int> zones;      // the default zone, then 0
  domain_info* alias_of;       // set for an alias: the domain it stands for
  domain_info* next;
};

// Most recently defined first; the default domain is the last element.
extern domain_info* pDomains;

// Own addresses in configuration order; pAddr[0] is the main address.
extern ftnaddress* pAddr;
extern int nAddr;

domain_info* get_domain_info(const char* name);
domain_info* get_def_domain();
// real_domain - the domain a configured alias stands for, or the domain itself (null: null).
const domain_info* real_domain(const domain_info* d);

// add_domain - put a domain (or alias, when alias_of is given) at the head of the list;
// no checks (the keyword handler makes them).
domain_info* add_domain(const char* name, const char* outbound_parent, const char* outbound_name,
                        int zone, domain_info* alias_of);
// add_own_address - append one own address.
void add_own_address(const ftnaddress& fa);

void read_domain_info(const keyword_row* row, const char* line);
void read_aka_list(const keyword_row* row, const char* line);

void ftndom_reset();
