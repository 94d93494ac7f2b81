// handshake.cpp - the login: the remote's banner lines, its addresses, the password,
// and the options that hold for the rest of the session
//
// NUL             banner lines: version, options, the remote's system description
// send_own_akas   this side's M_ADR: every own address, or with present-akas same-domain
//                 those in the remote's domains, or the node's -akas list; an answering
//                 side that may show fewer than all sends it only after the caller's
// offer_compression  the PLZ word of this side's OPT line, when it offers compression
//                 (compress-level above 0; on a call, the node without -nocompress)
// ADR             check and lock the remote's addresses; the calling side answers with
//                 its password: the CRAM-MD5 digest, "-", or plain only to a node that
//                 says -nomd (or with -m); without a challenge a password stays here
// PWD             answering side: check the password, answer M_OK or M_ERR
// OK              calling side: the login is complete; "non-secure" is followed
// RError BSY      the remote gave up; the session ends
// complete_login  NR and ND modes, the inbound, the outbound queue, compression mode
//                 ("compressed data frames on", level 2), the session cipher;
//                 a protected call inside TLS records the node's key if it was new
// select_inbound  the inbound directory of a session
// do_prescan      the TRF line announcing the traffic queued for the remote
//
// The phases keep the order of the login (command_table): M_ADR in the opening, M_PWD and
// M_OK in the login phase, which a locked address begins and complete_login ends. M_PWD
// on the calling side and M_OK on the answering side are refused here, with M_ERR like
// any command out of order. No password text is ever logged. A wrong password or digest
// is reported to the server manager and answered after a pause (login_failure.hpp).
// Diagnostics (level 1 unless noted): "remote passed bad address: `%s'", "Can't
// getpeername(): %s", "%s: %i: error parsing host list", "%s: unknown host", "addr: %s
// (not from allowed remote address)", "no AKAs in common domains or all AKAs are busy",
// "called %s, but remote has no such AKA", "inconsistent pwd settings for this node",
// "no random bytes for the CRAM-MD5 challenge: session refused",
// "Caller not supported MD5", "Unable to build MD5 digest" (2), "CRAM-MD5 is not
// supported by remote" (2), "%s offered no CRAM-MD5 challenge: the password is not sent
// in the clear (...)", "Unable to build Digest" (2), "rerror: %s", "got M_BSY: %s".
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "config/ftndom.hpp"
#include "config/ftnnode.hpp"
#include "config/getw.hpp"
#include "config/readcfg.hpp"
#include "net/iptools.hpp"
#include "net/known_keys.hpp"
#include "outbound/bsy.hpp"
#include "outbound/ftnq.hpp"
#include "protocol/login_failure.hpp"
#include "protocol/protocol.hpp"
#include "util/run.hpp"
#include "util/setpttl.hpp"
#include "util/tools.hpp"

namespace {

inline constexpr const char* WHITE = " \t\n\r";

// addr_text - the text form of an address.
std::string addr_text(const ftnaddress* fa) {
  char buf[FTNADDR_STR_SIZE];
  return ftnaddress_to_str(buf, fa);
}

// host_matches - is the peer's address one of the host's addresses?
bool host_matches(const char* host, const net_address& peer) {
  std::vector<net_address> addrs = resolve_host(host, 0, resolve_log::announce);
  if (addrs.empty()) {
    Log(1, "%s: unknown host", host);
    return false;
  }
  for (const net_address& a : addrs)
    if (a.same_host(peer)) return true;
  return false;
}

// from_allowed_host - the connection comes from one of the node's hosts.
bool from_allowed_host(session_state* state, const node_info* node) {
  net_address peer;
  peer_result got = peer_address(state->sock, &peer);
  if (got == peer_result::failed) {
    Log(1, "Can't getpeername(): %s", strerror(errno));
    return false;
  }
  if (got != peer_result::ip || !node->host_list) return false;
  const char* list = node->host_list->c_str();
  for (int i = 1;; ++i) {
    char host[CFG_HOSTNAME_SIZE];
    unsigned short port = 0;
    int rc = get_host_and_port(i, host, &port, list, &node->addr);
    if (rc == -1) return false;
    if (rc == 0) {
      Log(1, "%s: %i: error parsing host list", list, i);
      continue;
    }
    if (host_matches(host, peer)) return true;
  }
}

// password_bookkeeping - the password to expect, taken from the node table; addresses
// of one remote with different passwords leave no usable password.
void password_bookkeeping(session_state* state, const ftnaddress* fa) {
  if (!state->session_pwd[0]) return;
  node_info* node = get_node_info(fa);
  if (!node) return;
  state->remote_listed = 1;
  if (strcmp(state->session_pwd, "-") == 0) {
    strnzcpy(state->session_pwd, node->password, sizeof(state->session_pwd));
    state->md5_used = node->md_mode;
  } else if (strcmp(node->password, "-") != 0 &&
             strcmp(node->password, state->session_pwd) != 0) {
    Log(1, "inconsistent pwd settings for this node");
    state->session_pwd[0] = '\0';
  }
}

// password_conflicts - calling side: an address whose own password differs from the one
// of the node we called was never authenticated, so it is not served.
bool password_conflicts(const session_state* state, const ftnaddress* fa) {
  if (!calling_side(state)) return false;
  if (ftnaddress_cmp(fa, &state->called_node->addr) == 0) return false;
  node_info* node = get_node_info(fa);
  if (!node || strcmp(node->password, "-") == 0) return false;
  return strcmp(node->password, state->called_node->password) != 0;
}

// send_password - calling side, after the remote's addresses: M_PWD.
int send_password(session_state* state) {
  node_info* node = state->called_node;
  if (!state->md5_challenge.empty()) {
    std::optional<std::string> digest = MD_buildDigest(node->password, state->md5_challenge);
    if (!digest) {
      Log(2, "Unable to build MD5 digest");
      bad_try(&node->addr, "Unable to build MD5 digest");
      return 0;
    }
    msg_send2(state, M_PWD, digest->c_str(), nullptr);
    state->md5_used = 1;
    return 1;
  }
  if (node->md_mode == 1 && !no_MD5) {
    Log(2, "CRAM-MD5 is not supported by remote");
    bad_try(&node->addr, "CRAM-MD5 is not supported by remote");
    return 0;
  }
  // Whoever answered has not shown it knows the password; in the clear it would reach
  // any wrong host, so only a node that says -nomd (or -m) gets it that way.
  if (strcmp(node->password, "-") != 0 && node->md_mode != -1 && !no_MD5) {
    std::string called = addr_text(&node->addr);
    Log(1, "%s offered no CRAM-MD5 challenge: the password is not sent in the clear (an "
           "old peer that cannot do CRAM-MD5 needs -nomd on its node line)",
        called.c_str());
    bad_try(&node->addr, "CRAM-MD5 is not supported by remote");
    return 0;
  }
  // The password goes in the clear: the session was not proven by a digest.
  state->md5_used = 0;
  msg_send2(state, M_PWD, node->password, nullptr);
  return 1;
}

// digest_matches - the remote's digest against the one made from our password.
bool digest_matches(const session_state* state, const char* text) {
  if (!state->session_pwd[0]) return false; // a digest keyed with nothing proves nothing
  std::optional<std::string> expected = MD_buildDigest(state->session_pwd, state->md5_challenge);
  if (!expected) {
    Log(2, "Unable to build Digest");
    return false;
  }
  return o_stricmp(expected->c_str(), text) == 0;
}

// settle_compression - compression mode when both sides offered PLZ before the login
// completed, unless a node record of the remote says -nocompress.
void settle_compression(session_state* state) {
  bool both = (state->compress_bits & (COMPRESS_OURS | COMPRESS_REMOTE)) ==
              (COMPRESS_OURS | COMPRESS_REMOTE);
  state->compress_bits &= ~COMPRESS_ON;
  if (!both) return;
  for (int i = 0; i < state->n_locked_akas; ++i) {
    const node_info* node = get_node_info(&state->remote_akas[i]);
    if (node && node->nocompress) return;
  }
  state->compress_bits |= COMPRESS_ON;
  Log(2, "compressed data frames on");
}

// akas_wait_for_caller - which own addresses an answered session shows depends on who
// called: present-akas same-domain, or some node's -akas.
bool akas_wait_for_caller() { return present_akas_same_domain || nodes_have_akas; }

// canonical_domain - the domain an address's domain name stands for (aliases resolved).
const domain_info* canonical_domain(const ftnaddress& fa) {
  return real_domain(get_domain_info(fa.domain));
}

// queue_own_akas - M_ADR with the own addresses shown to a remote whose addresses are
// remote[0 .. n): the -akas list of the remote's node when it has one, else with
// present-akas same-domain those in the remote's domains, else all, in the order
// configured.
void queue_own_akas(session_state* state, const ftnaddress* remote, int n) {
  const node_info* listed = nullptr;
  for (int i = 0; i < n && !listed; ++i) {
    const node_info* node = get_node_info(&remote[i]);
    if (node && node->akas_given) listed = node;
  }
  std::vector<const ftnaddress*> shown;
  if (listed) {
    for (const ftnaddress& a : listed->present_akas) shown.push_back(&a);
  } else {
    for (int i = 0; i < nAddr; ++i) {
      bool same = !present_akas_same_domain;
      for (int k = 0; k < n && !same; ++k)
        same = canonical_domain(pAddr[i]) == canonical_domain(remote[k]);
      if (same) shown.push_back(&pAddr[i]);
    }
  }
  std::string adr;
  for (const ftnaddress* a : shown) {
    char buf[FTNADDR_STR_SIZE];
    adr += ' ';
    adr += ftnaddress_to_str(buf, a);
  }
  msg_send2(state, M_ADR, adr.c_str(), nullptr);
}

// default_bad_login_pause - the second a wrong password costs.
void default_bad_login_pause() { SLEEP(1); }
void (*bad_login_pause)() = default_bad_login_pause;

} // namespace

// report_login_failed - the manager hears of the failure: the process id negated.
void report_login_failed() {
  if (login_report_fd < 0) return;
  pid_t report = -getpid();
  if (write(login_report_fd, &report, sizeof report) != static_cast<ssize_t>(sizeof report))
    Log(6, "cannot report the failed login: %s", strerror(errno));
}

// set_bad_login_pause - the wait before the M_ERR of a wrong password.
void set_bad_login_pause(void (*pause)()) {
  bad_login_pause = pause ? pause : default_bad_login_pause;
}

// NUL - one banner line of the remote.
int NUL(session_state* state, char* args, int) {
  std::string q = strquote(args, SQ_CNTRL);
  Log(3, "%s", q.c_str());
  const char* s = q.c_str();
  if (strncmp(s, "VER ", 4) == 0) {
    const char* v = strstr(s, "kestp/");
    const char* dot = v ? strchr(v + 6, '.') : nullptr;
    if (v && dot) {
      state->remote_major = atoi(v + 6);
      state->remote_minor = atoi(dot + 1);
      Log(6, "remote uses kestp v.%i.%i", state->remote_major, state->remote_minor);
    }
  } else if (strncmp(s, "OPT ", 4) == 0) {
    // One pass over the words (a long OPT line must cost linear time), each taken as
    // the log shows it: a backslash escape names no option.
    std::vector<std::string> words = getwords(args, WORD_NO_ESCAPES, WHITE, WHITE);
    for (size_t i = 1; i < words.size(); ++i) {
      const std::string* w = &words[i];
      if (*w == "NR") {
        state->nr_state = nr_status::wanted;
        Log(2, "Remote requests NR mode");
      } else if (*w == "ND") {
        state->nd_bits |= ND_REMOTE;
        Log(2, "Remote requests ND mode");
      } else if (*w == "CRYPT") {
        state->crypt_bits |= CRYPT_REMOTE;
        Log(2, "Remote requests CRYPT mode");
      } else if (*w == "PLZ") {
        state->compress_bits |= COMPRESS_REMOTE;
        Log(3, "Remote offers compressed data frames");
      } else if (w->rfind("CRAM-", 0) == 0 && calling_side(state) && !no_MD5 &&
                 state->called_node->md_mode != -1) {
        Log(2, "Remote requests MD mode");
        state->md5_challenge = MD_getChallenge(w->c_str());
      }
    }
  } else if (strncmp(s, "SYS ", 4) == 0) {
    strnzcpy(state->remote_sysname, s + 4, sizeof(state->remote_sysname));
  } else if (strncmp(s, "ZYZ ", 4) == 0) {
    strnzcpy(state->remote_sysop, s + 4, sizeof(state->remote_sysop));
  } else if (strncmp(s, "LOC ", 4) == 0) {
    strnzcpy(state->remote_location, s + 4, sizeof(state->remote_location));
  }
  return 1;
}

// send_own_akas - the own addresses this remote may see. On a call the called node
// decides, so they go out at once; an answering session that may show fewer than all
// waits for the caller's M_ADR (ADR sends them then).
void send_own_akas(session_state* state) {
  if (!calling_side(state) && akas_wait_for_caller()) return;
  bool calling = calling_side(state);
  queue_own_akas(state, calling ? &state->called_node->addr : nullptr, calling ? 1 : 0);
}

// offer_compression - " PLZ" when compress-level allows it and, on a call, the called
// node has no -nocompress.
const char* offer_compression(session_state* state) {
  if (compress_level <= 0) return "";
  if (calling_side(state) && state->called_node->nocompress) return "";
  state->compress_bits |= COMPRESS_OURS;
  return " PLZ";
}

// ADR - the remote's addresses: parse, check, lock; then the password (calling side).
int ADR(session_state* state, char* args, int) {
  const std::string all(args);
  bool calling = calling_side(state);
  bool called_locked = false;
  // a challenge made of the time and the process id alone could be guessed: no session
  // without one that the kernel's random bytes went into
  if (!calling && !no_MD5 && state->md5_challenge.empty() && MD_random_failed()) {
    Log(1, "no random bytes for the CRAM-MD5 challenge: session refused");
    msg_send2(state, M_ERR, "Cannot make a challenge, try again later", nullptr);
    return 0;
  }

  for (const std::string& word : getwords(all.c_str(), 0, WHITE, WHITE)) {
    const std::string* w = &word;
    ftnaddress fa{};
    if (!parse_ftnaddress(w->c_str(), &fa) || fa.zone == -1 || fa.net == -1 ||
        fa.node == -1 || fa.point == -1 || !fa.domain[0]) {
      msg_send2(state, M_ERR, "Bad address", nullptr);
      Log(1, "remote passed bad address: `%s'", strquote(all, SQ_CNTRL).c_str());
      return 0;
    }
    std::string text = addr_text(&fa);
    if (!calling) {
      node_info* node = get_node_info(&fa);
      if (node && node->ip_check && !from_allowed_host(state, node)) {
        Log(1, "addr: %s (not from allowed remote address)", text.c_str());
        return 0;
      }
    }
    if (password_conflicts(state, &fa)) {
      Log(1, "addr: %s (its password differs from the called node's, not served)", text.c_str());
      state->remote_akas.push_back(fa);
      continue;
    }
    if (bsy_add(&fa, 'b')) {
      Log(2, "addr: %s", text.c_str());
      if (state->n_locked_akas == 0)
        setproctitle("%c %s [%s]", calling ? 'o' : 'i', text.c_str(),
                     state->peer_host ? state->peer_host : "");
      state->remote_akas.insert(state->remote_akas.begin() + state->n_locked_akas, fa);
      ++state->n_locked_akas;
      if (calling && ftnaddress_cmp(&fa, &state->called_node->addr) == 0) called_locked = true;
    } else {
      Log(2, "addr: %s (n/a or busy)", text.c_str());
      state->remote_akas.push_back(fa);
    }
    password_bookkeeping(state, &fa);
  }

  if (state->n_locked_akas == 0) {
    Log(1, "no AKAs in common domains or all AKAs are busy");
    msg_send2(state, M_BSY, "No AKAs in common domains or all AKAs are busy", nullptr);
    return 0;
  }
  if (!calling) {
    // our addresses, as this caller may see them, once its own are known
    if (akas_wait_for_caller())
      queue_own_akas(state, state->remote_akas.data(), static_cast<int>(state->remote_akas.size()));
    set_phase(state, session_phase::login);
    return 1;
  }
  if (!called_locked) {
    std::string called = addr_text(&state->called_node->addr);
    Log(1, "called %s, but remote has no such AKA", called.c_str());
    bad_try(&state->called_node->addr, "Remote has no needed AKA");
    return 0;
  }
  do_prescan(state);
  if (!send_password(state)) return 0;
  set_phase(state, session_phase::login);
  return 1;
}

// PWD - answering side: check the remote's password and answer M_OK or M_ERR.
int PWD(session_state* state, char* args, int) {
  if (calling_side(state)) return out_of_order(state, "M_PWD");
  bool no_password = strcmp(state->session_pwd, "-") == 0;
  bool digest = o_strnicmp(args, "CRAM-", 5) == 0;

  if (no_password && !digest) {
    state->login_state = login_result::non_secure;
    do_prescan(state);
    msg_send2(state, M_OK, "non-secure", nullptr);
    if (strcmp(args, "-") != 0)
      Log(1, "remote sent a password, but none is set for its addresses");
    complete_login(state);
    return 1;
  }

  bool match = false;
  if (state->md5_used == 1 || (digest && !state->md5_challenge.empty())) {
    if (!digest) {
      msg_send2(state, M_ERR, "You must support MD5", nullptr);
      Log(1, "Caller not supported MD5");
      return 0;
    }
    match = digest_matches(state, args);
    if (match) state->md5_used = 1;
  } else {
    match = state->session_pwd[0] && strcmp(state->session_pwd, args) == 0;
  }

  if (!no_password && !match) {
    // guessing costs a second a try, and the manager counts the failures of the address
    report_login_failed();
    bad_login_pause();
    msg_send2(state, M_ERR, "Bad password", nullptr);
    std::string first = addr_text(&state->remote_akas[0]);
    Log(1, "%s: the remote's password is incorrect", first.c_str());
    return 0;
  }
  state->login_state = no_password ? login_result::non_secure : login_result::secure;
  do_prescan(state);
  msg_send2(state, M_OK, no_password ? "non-secure" : "secure", nullptr);
  if (no_password && !match) Log(1, "unexpected password digest from the remote");
  complete_login(state);
  return 1;
}

// OK - calling side: the remote accepted us; its text says whether it checked a password.
int OK(session_state* state, char* args, int) {
  if (!calling_side(state)) return out_of_order(state, "M_OK");
  bool have_pwd = strcmp(state->called_node->password, "-") != 0;
  bool remote_secure = o_strnicmp(args, "non-secure", 10) != 0;
  state->login_state =
      have_pwd && remote_secure ? login_result::secure : login_result::non_secure;
  if (have_pwd && !remote_secure) Log(2, "remote has no password for us: non-secure session");
  complete_login(state);
  return 1;
}

// RError - the remote's M_ERR.
int RError(session_state* state, char* args, int) {
  std::string q = strquote(args, SQ_CNTRL);
  Log(1, "rerror: %s", q.c_str());
  if (state->called_node) bad_try(&state->called_node->addr, q.c_str());
  return 0;
}

// BSY - the remote's M_BSY.
int BSY(session_state* state, char* args, int) {
  std::string q = strquote(args, SQ_CNTRL);
  Log(1, "got M_BSY: %s", q.c_str());
  if (state->called_node) bad_try(&state->called_node->addr, q.c_str());
  return 0;
}

// complete_login - settle what holds for the rest of the session.
void complete_login(session_state* state) {
  bool calling = calling_side(state);
  int version = state->remote_major * 100 + state->remote_minor;
  bool secure = state->login_state == login_result::secure;
  state->nr_state =
      state->nr_state == nr_status::wanted && version > 100 ? nr_status::on : nr_status::off;
  if (state->nd_bits != (ND_OURS | ND_REMOTE)) state->nd_bits = 0;
  state->inbound_dir = select_inbound(&state->remote_akas[0], state->login_state);
  if ((!send_if_pwd || secure || calling) && !state->remote_skipped)
    q_scan_addrs(state->queue, state->remote_akas.data(), state->n_locked_akas);
  state->batch_cmds = 0;
  set_phase(state, session_phase::transfer);
  if (secure)
    Log(2, "pwd protected session (%s)", state->md5_used == 1 ? "MD5" : "plain text");
  // the key a call inside TLS met for the first time is trusted from now on
  if (secure && calling) known_key_commit();
  if (state->nd_bits == (ND_OURS | ND_REMOTE))
    Log(3, "session in ND mode");
  else if (state->nr_state == nr_status::on)
    Log(3, "we are in NR mode");

  settle_compression(state);

  bool both_want = state->crypt_bits == (CRYPT_OURS | CRYPT_REMOTE);
  if (both_want && secure && state->md5_used == 1) {
    state->crypt_bits = CRYPT_ON;
    Log(3, "session in CRYPT mode");
    Log(2, "session cipher on");
    const char* pwd = calling ? state->called_node->password : state->session_pwd;
    key_session(state->tx_keys, state->rx_keys, pwd, calling);
    return;
  }
  if (both_want && secure)
    Log(3, "Crypt allowed only with MD5 authorization");
  state->crypt_bits = 0;
  Log(2, "session cipher off");
}

// select_inbound - the node's own inbound, else the secure or the non-secure one.
const char* select_inbound(const ftnaddress* addr, login_result login_state) {
  node_info* node = get_node_info(addr);
  if (node && node->in_box) return node->in_box->c_str();
  return login_state == login_result::secure ? inbound : inbound_nonsecure;
}

// do_prescan - announce the bytes queued for the remote's locked addresses.
void do_prescan(session_state* state) {
  if (!prescan || state->remote_skipped) return;
  if (send_if_pwd && state->login_state != login_result::secure && !calling_side(state)) return;
  q_queue q;
  q_scan_addrs(q, state->remote_akas.data(), state->n_locked_akas);
  unsigned long mail = 0;
  unsigned long files = 0;
  q_get_sizes(q, &mail, &files);
  q_free(q);
  msg_sendf(state, M_NUL, "TRF %lu %lu", mail, files);
}
