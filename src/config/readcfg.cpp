// readcfg.cpp - the configuration reader and its keyword table
//
// readcfg reads the main file, then resolves the ports, checks the required settings
// and, with debugcfg, prints what was read. readcfg0 reads one file: lines of up to
// 1024 characters (a longer line is read in pieces, each handled as a line), word 1
// looked up in `keywords` ignoring case, the row's handler called with the whole line.
//
// Every error is fatal (Log level 0, exit 1), except in the check run (readcfg_check),
// which reports each one, skips its line and reads on. Line messages name the file being read
// and the line: "%s: %i: %s: unknown keyword", "missing an argument for `%s'", "extra
// arguments for `%s'", "unexpected `%c' at the end of filename", "%s: incorrect
// directory", "%i: incorrect value", "the syntax is incorrect", "%s: incorrect facility
// name", "too many nested include commands", "filename expected", "password filename
// expected", "unable to open password file (%s)"; warned (1): "%s: the file is readable by
// group or others (mode %04o): keep it 0600" for a passwords file or the tls-key. The
// final checks: "cannot find the
// port number", "%s: sysname|sysop|location|nodeinfo should be defined", "%s: your
// address should be defined", "%s: at least one domain should be defined", "%s:
// tls-port needs tls-cert and tls-key".
//
// The passwords file is read literally (no variables, comments or escapes, so any
// password text survives), and no password ever reaches the log or the dump.
#include "config/readcfg.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "config/ftndom.hpp"
#include "config/ftnnode.hpp"
#include "config/nodelist.hpp"
#include "config/getw.hpp"
#include "config/settings.hpp"
#include "net/iptools.hpp"
#include "util/raii.hpp"
#include "util/tools.hpp"

config_entry* config_list = nullptr;
evt_entry* evt_flags = nullptr;
rf_rule* rf_rules = nullptr;
skipmask_entry* skipmask = nullptr;
std::vector<skip_rule> skip_rules;
std::vector<listen_entry> listen_list;

namespace {

constexpr int MAX_INCLUDE_LEVEL = 8;

// Reader state, for the messages.
std::string path;
int line = 0;
int level = 0;

// The check run (readcfg_check): a fatal record becomes a counted problem, and reading goes
// on with the next line.
struct config_problem {};
int problems = 0;
bool checking = false; // readcfg_check runs
std::vector<std::string> nodelist_failures; // of the last reading
void count_problem() {
  ++problems;
  throw config_problem{};
}

// carry_on - run one step; a problem in it ends only that step.
template <class Step>
void carry_on(Step step) {
  try {
    step();
  } catch (const config_problem&) {
  }
}

// chain - a list the rest of the program walks through `next' from a head pointer of its
// own, with its records kept here at stable addresses.
template <class T>
class chain {
public:
  explicit chain(T*& head) : head_(head) {}
  // append - a new record at the end, linked in; the caller fills it
  T& append() {
    T& e = store_.emplace_back();
    e.next = nullptr;
    if (tail_)
      tail_->next = &e;
    else
      head_ = &e;
    tail_ = &e;
    return e;
  }
  void clear() {
    head_ = nullptr;
    tail_ = nullptr;
    store_.clear();
  }

private:
  T*& head_;
  std::deque<T> store_;
  T* tail_ = nullptr;
};

chain<config_entry> configs(config_list);
chain<evt_entry> events(evt_flags);
chain<rf_rule> rf_chain(rf_rules);
chain<skipmask_entry> skips(skipmask);

// warn_if_others_read - a secret readable by group or others is told, as ssh does
void warn_if_others_read(int fd, const char* name) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !(st.st_mode & (S_IRWXG | S_IRWXO))) return;
  Log(1, "%s: the file is readable by group or others (mode %04o): keep it 0600",
      name, static_cast<unsigned>(st.st_mode & 07777));
}

// value_word - word 2, required and alone (string and integer keywords).
std::string value_word(const keyword_row* row, const char* text) {
  auto w = getword(text, 2);
  if (!w) Log(0, "%s: %i: missing an argument for `%s'", path.c_str(), line, row->name);
  if (getword(text, 3)) Log(0, "%s: %i: extra arguments for `%s'", path.c_str(), line, row->name);
  return *w;
}

void syntax_error() { Log(0, "%s: %i: the syntax is incorrect", path.c_str(), line); }

// port_word - a TCP port: a whole number 1..65535 or a service name; fatal otherwise.
unsigned short port_word(const std::string& w) {
  long long v = 0;
  bool digits = isdigit(static_cast<unsigned char>(w[0])) != 0; // "2455x" is no service
  if (digits && cfg_whole_number(w.c_str(), 1, 65535, &v)) return static_cast<unsigned short>(v);
  unsigned short port = digits ? 0 : find_port(w.c_str());
  if (!port) Log(0, "%s: %i: %s: incorrect port", path.c_str(), line, w.c_str());
  return port;
}

// read_string - plain text, a file name ('f') or an existing directory ('d').
void read_string(const keyword_row* row, const char* text) {
  std::string v = value_word(row, text);
  char* target = static_cast<char*>(row->target);
  if (row->kind_or_lower == 'p') port_word(v); // resolved again after reading
  if (row->kind_or_lower == 'f' || row->kind_or_lower == 'd') {
    v = cut_string(v, CFG_PATH_CUT);
    cfg_warn_relative(v);
    if (row->kind_or_lower == 'f') {
      if (!v.empty() && is_sep(v.back()))
        Log(0, "%s: %i: unexpected `%c' at the end of filename", path.c_str(), line, v.back());
    } else {
      check_dir_path(v);
      struct stat st;
      if (stat(v.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        Log(0, "%s: %i: %s: incorrect directory", path.c_str(), line, v.c_str());
    }
    strnzcpy(target, v.c_str(), CFG_PATH_CUT + 1);
    return;
  }
  strnzcpy(target, v.c_str(), static_cast<size_t>(row->size_or_upper));
}

// read_int - a whole decimal number within the row's bounds (CFG_NOBOUND = no bound);
// "5m" or "abc" is no number at all, not 5 or 0.
void read_int(const keyword_row* row, const char* text) {
  std::string w = value_word(row, text);
  long long lo = row->kind_or_lower == CFG_NOBOUND ? INT_MIN : row->kind_or_lower;
  long long hi = row->size_or_upper == CFG_NOBOUND ? INT_MAX : row->size_or_upper;
  long long v = 0;
  if (!cfg_whole_number(w.c_str(), lo, hi, &v))
    Log(0, "%s: %i: %s: incorrect value", path.c_str(), line, w.c_str());
  *static_cast<int*>(row->target) = static_cast<int>(v);
}


// read_bool - the keyword alone switches its setting on.
void read_bool(const keyword_row* row, const char* text) {
  if (getword(text, 2)) syntax_error();
  *static_cast<int*>(row->target) = 1;
}

struct facility_name {
  const char* name;
  int code;
};
const facility_name facilities[] = {
    {"auth", LOG_AUTH},     {"authpriv", LOG_AUTHPRIV}, {"cron", LOG_CRON},
    {"daemon", LOG_DAEMON}, {"ftp", LOG_FTP},           {"kern", LOG_KERN},
    {"lpr", LOG_LPR},       {"mail", LOG_MAIL},         {"mark", LOG_NFACILITIES << 3},
    {"news", LOG_NEWS},     {"security", LOG_AUTH},     {"syslog", LOG_SYSLOG},
    {"user", LOG_USER},     {"uucp", LOG_UUCP},         {"local0", LOG_LOCAL0},
    {"local1", LOG_LOCAL1}, {"local2", LOG_LOCAL2},     {"local3", LOG_LOCAL3},
    {"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5},     {"local6", LOG_LOCAL6},
    {"local7", LOG_LOCAL7},
};

// read_syslog_facility - one standard facility name, case counts.
void read_syslog_facility(const keyword_row* row, const char* text) {
  auto w = getword(text, 2);
  if (!w || getword(text, 3)) syntax_error();
  for (const auto& f : facilities) {
    if (*w == f.name) {
      *static_cast<int*>(row->target) = f.code;
      return;
    }
  }
  Log(0, "%s: %i: %s: incorrect facility name", path.c_str(), line, w->c_str());
}

// read_rfrule - ftrans from to
void read_rfrule(const keyword_row*, const char* text) {
  auto from = getword(text, 2);
  auto to = getword(text, 3);
  if (!from || !to || getword(text, 4)) syntax_error();
  rf_rule_add(from->c_str(), to->c_str());
}

// where_read - "file: line" of the line being read.
std::string where_read() { return path + ": " + std::to_string(line); }

// read_skipmask - skipmask pattern ...; also the rule `skip all destructive -1 pattern ...'
void read_skipmask(const keyword_row*, const char* text) {
  if (!getword(text, 2)) syntax_error();
  skip_rule rule;
  rule.kind = skip_kind::all;
  rule.destructive = true;
  rule.size = -1;
  rule.where = where_read();
  for (int i = 2;; ++i) {
    auto w = getword(text, i);
    if (!w) break;
    skipmask_add(w->c_str());
    rule.patterns.push_back(*w);
  }
  skip_rules.push_back(std::move(rule));
}

// read_skip_rule - skip [secure|nonsecure|all] [destructive] SIZE MASK...
void read_skip_rule(const keyword_row*, const char* text) {
  skip_rule rule;
  rule.where = where_read();
  int i = 2;
  auto w = getword(text, i);
  if (w && (!o_stricmp(w->c_str(), "secure") || !o_stricmp(w->c_str(), "nonsecure") ||
            !o_stricmp(w->c_str(), "all"))) {
    rule.kind = !o_stricmp(w->c_str(), "secure")      ? skip_kind::secure
                : !o_stricmp(w->c_str(), "nonsecure") ? skip_kind::nonsecure
                                                      : skip_kind::all;
    w = getword(text, ++i);
  }
  if (w && !o_stricmp(w->c_str(), "destructive")) {
    rule.destructive = true;
    w = getword(text, ++i);
  }
  if (!w) syntax_error();
  if (!cfg_whole_number(w->c_str(), -1, LLONG_MAX, &rule.size))
    Log(0, "%s: %i: %s: the size of a skip rule is a number of bytes (-1: any size)",
        path.c_str(), line, w->c_str());
  for (w = getword(text, ++i); w; w = getword(text, ++i)) rule.patterns.push_back(*w);
  if (rule.patterns.empty()) syntax_error();
  skip_rules.push_back(std::move(rule));
}

// read_bad_login_limit - bad-login-limit COUNT SECONDS (COUNT 0: no limit)
void read_bad_login_limit(const keyword_row*, const char* text) {
  auto count = getword(text, 2);
  auto seconds = getword(text, 3);
  if (!count || !seconds || getword(text, 4)) syntax_error();
  long long c = 0, s = 0;
  if (!cfg_whole_number(count->c_str(), 0, INT_MAX, &c) ||
      !cfg_whole_number(seconds->c_str(), 1, INT_MAX, &s))
    Log(0, "%s: %i: bad-login-limit needs a count (0 or more) and a number of seconds (1 or more)",
        path.c_str(), line);
  bad_login_count = static_cast<int>(c);
  bad_login_seconds = static_cast<int>(s);
}

// read_choice - one of two words, each standing for its value in *target.
void read_choice(const keyword_row* row, const char* text, const char* first, int first_value,
                 const char* second, int second_value, int* target) {
  std::string v = value_word(row, text);
  if (!o_stricmp(v.c_str(), first))
    *target = first_value;
  else if (!o_stricmp(v.c_str(), second))
    *target = second_value;
  else
    Log(0, "%s: %i: %s: %s is `%s' or `%s'", path.c_str(), line, v.c_str(), row->name, first,
        second);
}

// read_present_akas - present-akas all|same-domain
void read_present_akas(const keyword_row* row, const char* text) {
  read_choice(row, text, "all", 0, "same-domain", 1, &present_akas_same_domain);
}

// read_watch_outbound - watch-outbound yes|no
void read_watch_outbound(const keyword_row* row, const char* text) {
  read_choice(row, text, "yes", 1, "no", 0, &watch_outbound);
}

// read_flag_exec_info - flag [!]path pattern ... / exec [!]command pattern ...
void read_flag_exec_info(const keyword_row* row, const char* text) {
  auto what = getword(text, 2);
  if (!what) syntax_error();
  int immediate = 0;
  std::string value = *what;
  if (!value.empty() && value[0] == '!') {
    value.erase(0, 1);
    immediate = 1;
  }
  auto shared = std::make_shared<const std::string>(value);
  for (int i = 3;; ++i) {
    auto pattern = getword(text, i);
    if (!pattern) return;
    evt_entry& e = events.append();
    if (row->kind_or_lower == 'f')
      e.flag_path = shared;
    else
      e.command = shared;
    e.pattern = *pattern;
    for (char& c : e.pattern) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    e.count = 0;
    e.immediate = immediate;
  }
}

// include - read another file in place of this line.
void include(const keyword_row*, const char* text) {
  // restored however this line or the other file ends (a check run goes on after a
  // problem in either)
  struct restore {
    std::string path_;
    int line_;
    ~restore() {
      path = path_;
      line = line_;
      --level;
    }
  } saved{path, line};
  if (++level > MAX_INCLUDE_LEVEL)
    Log(0, "%s: %i: too many nested include commands", path.c_str(), line);
  auto file = getword(text, 2);
  if (!file) Log(0, "%s: %i: filename expected", path.c_str(), line);
  readcfg0(file->c_str());
}

// passwords - amend or add nodes with the passwords of a file.
void passwords(const keyword_row*, const char* text) {
  auto file = getword(text, 2);
  if (!file) Log(0, "%s: %i: password filename expected", path.c_str(), line);
  UniqueFile f(fopen(file->c_str(), "r"));
  if (!f) Log(0, "%s: %i: unable to open password file (%s)", path.c_str(), line, file->c_str());
  warn_if_others_read(fileno(f.get()), file->c_str());
  char buf[CFG_LINE_SIZE + 1];
  while (fgets(buf, sizeof buf, f.get())) {
    auto addr = getwordx2(buf, 1, WORD_NO_ESCAPES, CFG_BLANKS, CFG_BLANKS);
    ftnaddress fa;
    if (!addr || !parse_ftnaddress(addr->c_str(), &fa)) continue;
    auto pwd = getwordx2(buf, 2, WORD_NO_ESCAPES, CFG_BLANKS, CFG_BLANKS);
    if (!pwd) continue;
    exp_ftnaddress(&fa);
    add_node(&fa, nullptr, pwd->c_str(), '-', nullptr, nullptr, -1, -1, -1, 0, 0);
  }
}

// read_listen - listen address[:port] ...: IPv4 addresses, [IPv6] addresses, host names
void read_listen(const keyword_row*, const char* text) {
  if (!getword(text, 2)) syntax_error();
  for (int i = 2;; ++i) {
    auto w = getword(text, i);
    if (!w) return;
    listen_entry e;
    std::optional<std::string> port_text;
    if (!split_host_port(*w, &e.host, &port_text) || e.host.empty())
      Log(0, "%s: %i: %s: incorrect listen address", path.c_str(), line, w->c_str());
    if (port_text) e.port = port_word(*port_text);
    listen_list.push_back(e);
  }
}

// print_domains - the domain lines of the dump, newest first.
void print_domains() {
  for (const domain_info* d = pDomains; d; d = d->next) {
    if (d->alias_of)
      printf("`%s' alias for `%s'.\n", d->name, d->alias_of->name);
    else
      printf("`%s', `%s', `%s'.\n", d->name, d->outbound_parent.c_str(), d->outbound_name.c_str());
  }
}

// print_policy - the link policy, trust and watch settings of the dump.
void print_policy() {
  printf("tls-known-nodes %s\n", tls_known_nodes[0] ? tls_known_nodes : "(default)");
  if (bad_login_count)
    printf("bad-login-limit %i failed logins in %i s\n", bad_login_count, bad_login_seconds);
  else
    printf("bad-login-limit off\n");
  printf("present-akas %s\n", present_akas_same_domain ? "same-domain" : "all");
  printf("check-pkt-origin %s\n", check_pkt_origin ? "on" : "off");
  for (const skip_rule& r : skip_rules) {
    printf("skip %s%s %lld", r.kind == skip_kind::secure      ? "secure"
                             : r.kind == skip_kind::nonsecure ? "nonsecure"
                                                              : "all",
           r.destructive ? " destructive" : "", r.size);
    for (const std::string& m : r.patterns) printf(" %s", m.c_str());
    printf(" (%s)\n", r.where.c_str());
  }
  printf("rate-limit %i\n", rate_limit);
  printf("watch-outbound %s\n", watch_outbound ? "yes" : "no");
  printf("compress-level %i\n\n", compress_level);
}

} // namespace

// The table is expanded from the settings' list, in its order.
#define ROW_TEXT(var, size, def, kw, kind) {kw, read_string, var, kind, size},
#define ROW_NUMBER(var, def, kw, lo, hi) {kw, read_int, &var, lo, hi},
#define ROW_SWITCH(var, kw) {kw, read_bool, &var, 0, 0},
#define ROW_FACILITY(var, def, kw) {kw, read_syslog_facility, &var, 0, 0},
#define ROW_KEYWORD(kw, reader, arg) {kw, reader, nullptr, arg, 0},
#define ROW_INTERNAL(type, var, def)

const keyword_row keywords[] = {
    KESTD_SETTINGS(ROW_TEXT, ROW_NUMBER, ROW_SWITCH, ROW_FACILITY, ROW_KEYWORD, ROW_INTERNAL)
    {nullptr, nullptr, nullptr, 0, 0},
};

#undef ROW_TEXT
#undef ROW_NUMBER
#undef ROW_SWITCH
#undef ROW_FACILITY
#undef ROW_KEYWORD
#undef ROW_INTERNAL

// cfg_path - the file being read.
const char* cfg_path() { return path.c_str(); }
// cfg_line - its line last read.
int cfg_line() { return line; }

// cfg_whole_number - a whole decimal number within [lo, hi].
int cfg_whole_number(const char* text, long long lo, long long hi, long long* out) {
  const char* p = text;
  if (*p == '+' || *p == '-') ++p;
  if (!isdigit(static_cast<unsigned char>(*p))) return 0;
  for (const char* q = p; *q; ++q)
    if (!isdigit(static_cast<unsigned char>(*q))) return 0;
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(text, &end, 10);
  if (errno == ERANGE || *end || v < lo || v > hi) return 0;
  *out = v;
  return 1;
}

// cfg_warn_relative - with -D the daemon detaches into the root directory (unless its
// program was named by a relative path), where a relative path names another file.
void cfg_warn_relative(const std::string& p) {
  if (!daemon_flag || p.empty() || p[0] == '/') return;
  Log(2, "%s: %i: %s: a relative path, but the daemon (-D) may run in another directory",
      path.c_str(), line, p.c_str());
}

// cfg_atoi - leading decimal number, held within int.
int cfg_atoi(const char* text) {
  long long v = strtoll(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// check_dir_path - no trailing separators.
char* check_dir_path(char* p) {
  size_t n = strlen(p);
  while (n > 0 && is_sep(p[n - 1])) p[--n] = '\0';
  return p;
}

std::string& check_dir_path(std::string& p) {
  while (!p.empty() && is_sep(p.back())) p.pop_back();
  return p;
}

// rf_rule_add - append a translation rule.
rf_rule* rf_rule_add(const char* from, const char* to) {
  rf_rule& r = rf_chain.append();
  r.from = from;
  r.to = to;
  return &r;
}

// skipmask_add - append a copy of a pattern.
void skipmask_add(const char* pattern) {
  skips.append().pattern = pattern;
}

// readcfg0 - read one configuration file.
void readcfg0(const char* file) {
  path = file;
  line = 0;
  UniqueFile f(fopen(file, "r"));
  if (!f) Log(0, "%s: %s", file, strerror(errno));
  if (checkcfg_flag) {
    config_entry& e = configs.append();
    e.path = file;
    e.mtime = 0;
  }
  char buf[CFG_LINE_SIZE + 1];
  while (fgets(buf, sizeof buf, f.get())) {
    ++line;
    auto word = getword(buf, 1);
    if (!word) continue;
    const keyword_row* row = keywords;
    while (row->name && o_stricmp(row->name, word->c_str())) ++row;
    carry_on([&] {
      if (!row->name) Log(0, "%s: %i: %s: unknown keyword", path.c_str(), line, word->c_str());
      row->handler(row, buf);
    });
  }
}

// readcfg - the main file, then the final checks.
void readcfg(const char* file) {
  const std::string main_file = file;
  const char* mf = main_file.c_str();
  level = 0;
  carry_on([&] { readcfg0(file); });

  carry_on([] {
    iport = find_port(siport);
    if (iport) oport = find_port(soport);
    if (!iport || !oport) Log(0, "cannot find the port number");
  });
  if (stls_port[0]) {
    carry_on([] {
      tls_port = find_port(stls_port);
      if (!tls_port) Log(0, "cannot find the port number");
    });
    carry_on([&] {
      if (!tls_cert[0] || !tls_key[0]) Log(0, "%s: tls-port needs tls-cert and tls-key", mf);
    });
  }

  carry_on([&] { if (!sysname[0]) Log(0, "%s: sysname should be defined", mf); });
  carry_on([&] { if (!sysop[0]) Log(0, "%s: sysop should be defined", mf); });
  carry_on([&] { if (!location[0]) Log(0, "%s: location should be defined", mf); });
  carry_on([&] { if (!nodeinfo[0]) Log(0, "%s: nodeinfo should be defined", mf); });

  if (!inbound_nonsecure[0]) strnzcpy(inbound_nonsecure, inbound, sizeof inbound_nonsecure);

  carry_on([&] { if (nAddr == 0) Log(0, "%s: your address should be defined", mf); });
  carry_on([&] { if (!pDomains) Log(0, "%s: at least one domain should be defined", mf); });

  if (tls_key[0]) {
    UniqueFd key(open(tls_key, O_RDONLY | O_CLOEXEC));
    if (key) warn_if_others_read(key.get(), tls_key); // a missing key is TLS's to tell
  }

  // a check reports the nodelists that failed once, as problems, after reading
  if (checking) log_console_floor(-1);
  nodelist_failures = nodelist_load();
  if (checking) log_console_floor(2);
  if (debugcfg) debug_readcfg();
}

// readcfg_check - read the configuration as readcfg does, reporting every problem on the
// console instead of ending at the first; returns the number of problems.
int readcfg_check(const char* file) {
  problems = 0;
  log_console_only(true);
  log_console_floor(2);
  log_set_fatal_hook(count_problem);
  checking = true;
  readcfg(file);
  checking = false;
  // a start goes on without them, but a check is there to tell
  for (const std::string& failed : nodelist_failures) {
    log_write(0, "%s", failed.c_str());
    ++problems;
  }
  log_set_fatal_hook(nullptr);
  log_console_floor(-1);
  log_console_only(false);
  return problems;
}

// debug_readcfg - own addresses, domains and the node table on standard output.
void debug_readcfg() {
  char buf[FTNADDR_STR_SIZE];
  printf("addr:");
  for (int i = 0; i < nAddr; ++i) printf(" %s", ftnaddress_to_str(buf, &pAddr[i]));
  printf("\n");
  print_domains();
  printf("\n");
  print_node_info(stdout);
  printf("\n");
  nodelist_print(stdout);
  // the TLS settings, when there are any (the key file's name, never the key)
  if (stls_port[0] || tls_cert[0] || tls_key[0] || tls_ciphers[0] || tls_verify)
    printf("tls-port %s, tls-cert %s, tls-key %s, tls-ciphers %s, tls-verify %s\n\n",
           tls_port ? std::to_string(tls_port).c_str() : "off", tls_cert[0] ? tls_cert : "-",
           tls_key[0] ? tls_key : "-", tls_ciphers[0] ? tls_ciphers : "(default)",
           tls_verify ? "on" : "off");
  print_policy();
  fflush(stdout);
}

// readcfg_reset - forget every table and list the configuration built.
void readcfg_reset() {
  configs.clear();
  events.clear();
  rf_chain.clear();
  skips.clear();
  skip_rules.clear();
  listen_list.clear();
  ftndom_reset();
  nodes_reset();
  nodelist_reset();
  path.clear();
  line = 0;
  level = 0;
}

// get_host_and_port - word n of a host list: host[:port] or [v6][:port], "*" for the
// derived name. A bracket left open counts as a port that cannot be resolved.
int get_host_and_port(int n, char* host, unsigned short* port, const char* host_list,
                      const ftnaddress* fa, int default_port) {
  auto word = getwordx2(host_list, n, 0, ",;", "");
  if (!word) return -1;
  std::string h;
  std::optional<std::string> port_text;
  if (!split_host_port(*word, &h, &port_text)) {
    host[0] = '\0';
    *port = 0;
    return 0;
  }
  if (h == "*")
    ftnaddress_to_domain(host, fa);
  else
    strnzcpy(host, h.c_str(), CFG_HOSTNAME_SIZE);
  if (port_text) {
    *port = find_port(port_text->c_str());
    return *port ? 1 : 0;
  }
  *port = static_cast<unsigned short>(default_port ? default_port : oport);
  return 1;
}
