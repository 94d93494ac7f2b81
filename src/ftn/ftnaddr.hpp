// ftnaddr.hpp - 5D FidoNet-technology addresses
//
// parse_ftnaddress        text to address; 1 parsed, 0 not an address (no message)
// exp_ftnaddress          complete zone/net/node/domain from the main own address;
//                         fatal "you should define your address right after domains"
// ftnaddress_to_str       text form (buffer of FTNADDR_STR_SIZE bytes)
// ftnaddress_cmp          total order: domain (case-insensitive), zone, net, node, point
// ftnaddress_in           whether an address is one of a list
// ftnaddress_to_domain    address-derived DNS host name under root-domain (64 bytes)
// ftnaddress_to_filename  outbound base path of the node, shared with other FTN programs
//                         (4096 bytes); "" when the domain is not configured
//
// What these need of the configured domains and own addresses they ask of an
// ftn_domain_table, which the configuration installs (set_ftn_domain_table); without one
// no domain is configured and there is no own address.
#pragma once

#include <optional>
#include <string_view>

constexpr int FTN_DOMAIN_SIZE = 33;         // domain field: 32 characters and the terminator
constexpr int FTNADDR_STR_SIZE = 81;        // ftnaddress_to_str buffer
constexpr int FTNADDR_HOSTNAME_SIZE = 64;   // ftnaddress_to_domain buffer
constexpr int FTNADDR_FILENAME_SIZE = 4096; // ftnaddress_to_filename buffer

struct ftnaddress {
  char domain[FTN_DOMAIN_SIZE]; // "" = not given
  int zone;                     // -1 = not given
  int net;                      // -1 = not given
  int node;                     // -1 = not given
  int point;                    // 0 = the node itself
};

// The outbound of a configured domain.
struct ftn_outbound {
  std::string_view parent;         // directory holding the outbound
  std::string_view name;           // base name of the outbound directory
  std::optional<int> default_zone; // zone whose outbound has no extension
};

// The domain table as the address functions see it.
class ftn_domain_table {
public:
  virtual ~ftn_domain_table() = default;
  // real_name - the name of the configured domain the name stands for (an alias: its
  // final domain), ignoring case; null when none is configured under that name.
  virtual const char* real_name(const char* name) const = 0;
  // outbound - the outbound of the domain the name stands for; false when not configured.
  virtual bool outbound(const char* name, ftn_outbound* out) const = 0;
  // main_address - the main own address, or null while none is defined.
  virtual const ftnaddress* main_address() const = 0;
};

// set_ftn_domain_table - the table the address functions ask from now on (null: none).
void set_ftn_domain_table(const ftn_domain_table* table);

// ftnaddress_empty - an address with nothing given: domain "" and every number -1.
ftnaddress ftnaddress_empty();

// parse_ftnaddress - 1 and *fa filled when text is an address, else 0 (*fa undefined).
int parse_ftnaddress(const char* text, ftnaddress* fa);

// exp_ftnaddress - complete a parsed address from the main own address.
void exp_ftnaddress(ftnaddress* fa);

// ftnaddress_to_str - the text form into buf (at least FTNADDR_STR_SIZE bytes).
char* ftnaddress_to_str(char* buf, const ftnaddress* fa);

// ftnaddress_cmp - <0, 0, >0; a null address sorts first, two nulls are equal.
int ftnaddress_cmp(const ftnaddress* a, const ftnaddress* b);

// ftnaddress_in - a is one of list[0..n).
bool ftnaddress_in(const ftnaddress& a, const ftnaddress* list, int n);

// ftnaddress_to_domain - p%i.f%i.n%i.z%i. or f%i.n%i.z%i. plus root_domain, cut to 63.
char* ftnaddress_to_domain(char* buf, const ftnaddress* fa);

// ftnaddress_to_filename - outbound path without extension, or "" for an unknown domain.
char* ftnaddress_to_filename(char* buf, const ftnaddress* fa);
