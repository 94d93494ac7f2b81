// prothlp.cpp - kill list, received list, file record comparison, link status files
//
// See prothlp.hpp for the interface and the diagnostics.
#include "protocol/prothlp.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ftn/ftnaddr.hpp"
#include "util/tools.hpp"

namespace {
constexpr size_t PATH_CUT = MAXPATHLEN_K - 2; // 4094 characters of a path are kept
} // namespace

// held_log::hold - gather the records from here on.
void held_log::hold() {
  if (held_) return;
  held_ = true;
  log_hold(who_);
}

// held_log::release - this holder lets go (the records go once no one holds).
void held_log::release() {
  if (!held_) return;
  held_ = false;
  log_release(who_);
}

// add_to_killlist - append one entry.
void add_to_killlist(std::vector<killlist_entry>& list, const char* path, char kind) {
  list.push_back({cut_string(path, PATH_CUT), kind});
}

// q_to_killlist - response-list files marked for deletion join the kill list.
void q_to_killlist(std::vector<killlist_entry>& list, q_queue& queue) {
  for (q_item* q = queue.head(); q; q = q->next) {
    if (q->action != 'a') continue;
    add_to_killlist(list, q->path, 0);
    q->action = 0;
  }
}

// process_killlist - delete what the session's result allows.
void process_killlist(const std::vector<killlist_entry>& list, char result) {
  Log(6, "processing kill list");
  for (const killlist_entry& e : list) {
    if (e.kind != 's' || result == 's') delete_file(e.path.c_str());
  }
}

// free_killlist - drop every entry.
void free_killlist(std::vector<killlist_entry>& list) { std::vector<killlist_entry>().swap(list); }

// add_to_rcvdlist - append one path.
void add_to_rcvdlist(std::vector<std::string>& list, const char* path) {
  list.push_back(cut_string(path, PATH_CUT));
}

// free_rcvdlist - drop every path.
void free_rcvdlist(std::vector<std::string>& list) { std::vector<std::string>().swap(list); }

// tfile_cmp - the record against a name, size and time from the wire.
int tfile_cmp(const tfile* rec, const char* name, long size, long mtime) {
  int rc = strcmp(rec->netname.c_str(), name);
  if (rc != 0) return rc;
  if (rec->size != size) return rec->size < size ? -1 : 1;
  if (rec->mtime != mtime) return rec->mtime < mtime ? -1 : 1;
  return 0;
}

// unacked_empty - no slot of unacked holds a file.
int unacked_empty(const session_state* state) {
  for (const tfile& f : state->unacked)
    if (!f.netname.empty()) return 0;
  return 1;
}

// unacked_key - flow file and listed path, which no path can hold both of.
std::string unacked_key(const tfile& f) {
  if (f.flo.empty()) return std::string();
  std::string key = f.flo;
  key += '\n';
  key += f.path;
  return key;
}

// stream_buffer - the session's buffer for one stream at a time.
void stream_buffer(std::vector<char>& buf, FILE* f) {
  if (!f) return;
  if (buf.empty()) buf.resize(STREAM_BUF_SIZE);
  setvbuf(f, buf.data(), _IOFBF, buf.size());
}

// ND_set_status - write the link status of an address, or remove it for an empty text.
int ND_set_status(const char* text, const ftnaddress* addr, session_state* state) {
  if (!nr_on(state)) return 1;
  if (!text) text = "";
  if (addr->zone == -1) {
    Log(8, "ND_set_status: unknown address for '%s'", text);
    return 0;
  }
  Log(4, "Set link status with %u:%u/%u.%u to '%s'", static_cast<unsigned>(addr->zone),
      static_cast<unsigned>(addr->net), static_cast<unsigned>(addr->node),
      static_cast<unsigned>(addr->point), text);
  char path[FTNADDR_FILENAME_SIZE];
  ftnaddress_to_filename(path, addr);
  if (!path[0]) return 0;
  strnzcat(path, ".stc", sizeof(path));
  if (!text[0]) return unlink(path) == 0 || errno == ENOENT ? 1 : 0;

  mkpath(path); // a point's .pnt directory may not exist yet
  FILE* f = fopen(path, "w");
  if (!f) {
    Log(1, "Can't write to %s: %s", path, strerror(errno));
    return 0;
  }
  size_t len = strlen(text);
  bool ok = fwrite(text, 1, len, f) == len;
  if (fclose(f) != 0) ok = false;
  return ok ? 1 : 0;
}
