// ftnaddr.cpp - parsing, completing, printing, ordering and naming 5D addresses
//
// The outbound naming (ftnaddress_to_filename) is read and written by the other programs
// of an FTN system as well, so its format must not drift by a character.
#include "ftn/ftnaddr.hpp"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/settings.hpp"
#include "util/tools.hpp"

namespace {

constexpr int MAX_TOKENS = 10;
constexpr int MAX_WORD = FTN_DOMAIN_SIZE - 1;

enum class tok { end, colon, slash, dot, at, number, word };

struct token {
  tok kind = tok::end;
  int value = 0;
  char word[FTN_DOMAIN_SIZE] = {};
};

bool word_char(unsigned char c) { return isalnum(c) || c == '.' || c == '-' || c == '_'; }

// gettoken - cut text into at most MAX_TOKENS tokens; 0 when a character is not allowed
// or a number does not fit an int.
int gettokens(const char* text, token* toks) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  for (int i = 0; i < MAX_TOKENS; ++i) {
    token& t = toks[i];
    t = token{};
    if (*s == '\0') continue; // end token, and so every further one
    switch (*s) {
    case ':': t.kind = tok::colon; ++s; continue;
    case '/': t.kind = tok::slash; ++s; continue;
    case '.': t.kind = tok::dot; ++s; continue;
    case '@': t.kind = tok::at; ++s; continue;
    default: break;
    }
    if (isdigit(*s)) {
      long long v = 0;
      while (isdigit(*s)) {
        v = v * 10 + (*s++ - '0');
        if (v > INT_MAX) return 0;
      }
      t.kind = tok::number;
      t.value = static_cast<int>(v);
    } else if (isalpha(*s)) {
      int n = 0;
      // a longer word simply continues as the next token
      while (word_char(*s) && n < MAX_WORD) t.word[n++] = static_cast<char>(*s++);
      t.word[n] = '\0';
      t.kind = tok::word;
    } else {
      return 0;
    }
  }
  return 1;
}

const ftn_domain_table* domains = nullptr;

} // namespace

// set_ftn_domain_table - install the configuration's domain table.
void set_ftn_domain_table(const ftn_domain_table* table) { domains = table; }

// ftnaddress_empty - nothing given.
ftnaddress ftnaddress_empty() {
  ftnaddress fa;
  fa.domain[0] = '\0';
  fa.zone = fa.net = fa.node = fa.point = -1;
  return fa;
}

// parse_ftnaddress - the grammar Z:N/F.P@D and its shorter forms.
int parse_ftnaddress(const char* text, ftnaddress* fa) {
  token t[MAX_TOKENS + 1];
  if (!text || !gettokens(text, t)) return 0;
  t[MAX_TOKENS] = token{}; // the grammar never reads past an end token

  *fa = ftnaddress_empty();
  int i = 0;
  const bool has_zone_prefix = t[0].kind == tok::number && t[1].kind == tok::colon;
  if (has_zone_prefix) {
    fa->zone = t[0].value;
    i = 2;
  }
  if (t[i].kind == tok::number && t[i + 1].kind == tok::slash) fa->net = t[i++].value;
  if (t[i].kind == tok::slash) ++i;
  if (t[i].kind == tok::number) {
    fa->node = t[i++].value;
  } else if (t[i].kind != tok::dot) {
    return 0;
  }
  bool point_given = false;
  if (t[i].kind == tok::dot) {
    if (t[i + 1].kind != tok::number) return 0;
    fa->point = t[i + 1].value;
    point_given = true;
    i += 2;
  }
  if (t[i].kind == tok::at) {
    if (t[1].kind != tok::colon || t[i + 1].kind != tok::word) return 0;
    const char* name = t[i + 1].word;
    if (const char* real = domains ? domains->real_name(name) : nullptr) name = real;
    strnzcpy(fa->domain, name, sizeof fa->domain);
    i += 2;
  }
  if (i >= MAX_TOKENS || t[i].kind != tok::end) return 0;

  if (fa->node == -1 && !point_given) return 0;
  if (fa->domain[0] && fa->zone == -1) return 0;
  if (fa->zone != -1 && fa->net == -1) return 0;
  if (fa->net != -1 && fa->node == -1) return 0;
  if (!point_given) fa->point = 0;
  return 1;
}

// exp_ftnaddress - fill what was not given from the main address.
void exp_ftnaddress(ftnaddress* fa) {
  const ftnaddress* main = domains ? domains->main_address() : nullptr;
  if (!main) Log(0, "you should define your address right after domains");
  const ftnaddress& main_addr = *main;
  if (fa->zone == -1) fa->zone = main_addr.zone;
  if (fa->net == -1) fa->net = main_addr.net;
  if (fa->node == -1) fa->node = main_addr.node;
  if (!fa->domain[0]) strnzcpy(fa->domain, main_addr.domain, sizeof fa->domain);
}

// ftnaddress_to_str - each given part with its separator.
char* ftnaddress_to_str(char* buf, const ftnaddress* fa) {
  char part[48];
  std::string out;
  if (fa->zone != -1) out.append(part, static_cast<size_t>(snprintf(part, sizeof part, "%i:", fa->zone)));
  if (fa->net != -1) out.append(part, static_cast<size_t>(snprintf(part, sizeof part, "%i", fa->net)));
  if (fa->node != -1) out.append(part, static_cast<size_t>(snprintf(part, sizeof part, "/%i", fa->node)));
  if (fa->point != 0 || fa->node == -1)
    out.append(part, static_cast<size_t>(snprintf(part, sizeof part, ".%i", fa->point)));
  if (fa->domain[0]) {
    out += '@';
    out.append(fa->domain, strnlen(fa->domain, FTN_DOMAIN_SIZE - 1));
  }
  return strnzcpy(buf, out.c_str(), FTNADDR_STR_SIZE);
}

// ftnaddress_cmp - domain without case first, then the numbers.
int ftnaddress_cmp(const ftnaddress* a, const ftnaddress* b) {
  if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
  if (int d = o_stricmp(a->domain, b->domain)) return d;
  const int av[] = {a->zone, a->net, a->node, a->point};
  const int bv[] = {b->zone, b->net, b->node, b->point};
  for (int i = 0; i < 4; ++i) {
    if (av[i] == bv[i]) continue;
    long long d = static_cast<long long>(av[i]) - bv[i];
    if (d > INT_MAX) return INT_MAX;
    if (d < INT_MIN) return INT_MIN;
    return static_cast<int>(d);
  }
  return 0;
}

// ftnaddress_in - a linear look: address lists are a session's few addresses.
bool ftnaddress_in(const ftnaddress& a, const ftnaddress* list, int n) {
  for (int i = 0; i < n; ++i)
    if (ftnaddress_cmp(&list[i], &a) == 0) return true;
  return false;
}

// ftnaddress_to_domain - the host name a "*" in a host list stands for.
char* ftnaddress_to_domain(char* buf, const ftnaddress* fa) {
  if (fa->point)
    snprintf(buf, FTNADDR_HOSTNAME_SIZE, "p%i.f%i.n%i.z%i.", fa->point, fa->node, fa->net,
             fa->zone);
  else
    snprintf(buf, FTNADDR_HOSTNAME_SIZE, "f%i.n%i.z%i.", fa->node, fa->net, fa->zone);
  strnzcat(buf, root_domain, FTNADDR_HOSTNAME_SIZE);
  return buf;
}

// ftnaddress_to_filename - parent/outbound[.zzz]/nnnnffff[.pnt/pppppppp]
char* ftnaddress_to_filename(char* buf, const ftnaddress* fa) {
  buf[0] = '\0';
  ftn_outbound ob;
  if (!domains || !domains->outbound(fa->domain, &ob)) return buf;

  char zone_ext[16] = "";
  if (!ob.default_zone || fa->zone != *ob.default_zone)
    snprintf(zone_ext, sizeof zone_ext, ".%03x", static_cast<unsigned>(fa->zone));
  char point_part[32] = "";
  if (fa->point != 0)
    snprintf(point_part, sizeof point_part, ".pnt%s%08x", "/", static_cast<unsigned>(fa->point));
  // An outbound right below the root has the parent "/", which already ends in a separator.
  const std::string_view parent = ob.parent;
  const char* sep = (!parent.empty() && is_sep(parent.back())) ? "" : "/";
  snprintf(buf, MAXPATHLEN_K - 1, "%.*s%s%.*s%s%s%04x%04x%s", static_cast<int>(parent.size()),
           parent.data(), sep, static_cast<int>(ob.name.size()), ob.name.data(), zone_ext, "/",
           static_cast<unsigned>(fa->net), static_cast<unsigned>(fa->node), point_part);
  return buf;
}
