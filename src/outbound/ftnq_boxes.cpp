// ftnq_boxes.cpp - file boxes: directories whose plain files are sent to one node
//
// Boxes of a node Z:N/F.P@D, scanned in this order:
//   its own box (out_box, flavour box_flavour, never deleted);
//   brakebox/D.Z.N.F.P.<word> for the ten words of brake_ext (flavour per word);
//   filebox/Z.N.F.P ('f'), filebox/Z.N.F.P.h ('h'), filebox/<short> ('f'),
//   filebox/<short>h ('h'), where <short> is the address in base-32 digits (to32).
// Brakebox and filebox boxes found empty are removed when deletebox is set.
//
// A box's regular files (no names beginning with '.', no directories, no devices or
// pipes, which could never be sent) are queued by kind weight (tics, others, bundles,
// packets) and, within a weight, newest first; since every addition becomes the head,
// the sender meets packets first and tics last, each group oldest first.
//
// Diagnostics: "Empty filebox %s deleted" (3), "Cannot delete empty filebox %s: %s" (1).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "config/ftnnode.hpp"
#include "outbound/ftnq.hpp"
#include "outbound/ftnq_int.hpp"
#include "util/raii.hpp"
#include "util/tools.hpp"

using namespace ftnq_detail;

namespace {

constexpr size_t BOX_PATH_CHARS = MAXPATHLEN_K - 1; // 4095

struct brake_word {
  const char* word;
  char flavour;
};

// The brakebox words in scan order.
constexpr brake_word brake_ext[] = {
    {"immediate", 'i'}, {"crash", 'c'}, {"direct", 'd'}, {"normal", 'f'}, {"hold", 'h'},
    {"Immediate", 'i'}, {"Crash", 'c'}, {"Direct", 'd'}, {"Normal", 'f'}, {"Hold", 'h'},
};

struct box_file {
  std::string path;
  std::string name;
  time_t mtime;
  int weight;
};

// cmp_filebox_files - weight ascending, then newest first (then by name, for a fixed order)
bool cmp_filebox_files(const box_file& a, const box_file& b) {
  if (a.weight != b.weight) return a.weight < b.weight;
  if (a.mtime != b.mtime) return a.mtime > b.mtime;
  return a.name > b.name;
}

// box_path - root/name cut to a path's length
std::string box_path(const char* root, const std::string& name) {
  return cut_string(join_path(root, name.c_str()), BOX_PATH_CHARS);
}

} // namespace

// weight_by_name - packets 100, mail bundles 50, file-echo tics -100, others 0
int weight_by_name(const char* name) {
  if (ispkt(name)) return 100;
  if (isarcmail(name)) return 50;
  if (istic(name)) return -100;
  return 0;
}

// to32 - one base-32 digit; 'Z' for a value that does not fit
char to32(int value) {
  if (value >= 0 && value <= 9) return static_cast<char>('0' + value);
  if (value >= 10 && value <= 31) return static_cast<char>('A' + value - 10);
  return 'Z';
}

// filebox_short_name - zone in 2 digits, net in 3, node in 3, '.', point in 2
void filebox_short_name(char out[12], const ftnaddress* fa) {
  const unsigned z = static_cast<unsigned>(fa->zone), n = static_cast<unsigned>(fa->net),
                 f = static_cast<unsigned>(fa->node), p = static_cast<unsigned>(fa->point);
  auto d = [](unsigned v) { return to32(v > 31 ? 32 : static_cast<int>(v)); };
  out[0] = d(z / 32);
  out[1] = d(z % 32);
  out[2] = d(n / 1024);
  out[3] = d((n / 32) % 32);
  out[4] = d(n % 32);
  out[5] = d(f / 1024);
  out[6] = d((f / 32) % 32);
  out[7] = d(f % 32);
  out[8] = '.';
  out[9] = d(p / 32);
  out[10] = d(p % 32);
  out[11] = '\0';
}

namespace ftnq_detail {

// scan_box - the files of one box, in box order
void scan_box(q_queue* q, const ftnaddress* addr, const char* dir, char flavour, int delete_empty) {
  std::vector<box_file> files;
  {
    UniqueDir d(opendir(dir));
    if (!d) return; // no such box: nothing to say
    while (const dirent* de = readdir(d.get())) {
      if (de->d_name[0] == '.') continue;
      std::string path = join_path(dir, de->d_name);
      struct stat st;
      if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      files.push_back(box_file{path, de->d_name, st.st_mtime, weight_by_name(de->d_name)});
      if (!q) break; // the summary needs one file: all of a box's files share its flavour
    }
  }
  if (files.empty()) {
    if (!delete_empty) return;
    if (rmdir(dir) == 0)
      Log(3, "Empty filebox %s deleted", dir);
    else
      Log(1, "Cannot delete empty filebox %s: %s", dir, std::strerror(errno));
    return;
  }
  std::sort(files.begin(), files.end(), cmp_filebox_files);
  for (const box_file& f : files) add_file(q, f.path.c_str(), addr, flavour, 'd', 0);
}

// scan_boxes - every box of each address
void scan_boxes(q_queue* q, const ftnaddress* addrs, int n) {
  for (int i = 0; i < n; ++i) {
    node_info* node = get_node_info(&addrs[i]);
    if (!node) continue;
    if (!node->out_box && !tfilebox[0] && !bfilebox[0]) continue;
    const ftnaddress fa = node->addr;
    if (node->out_box)
      scan_box(q, &fa, cut_string(*node->out_box, BOX_PATH_CHARS).c_str(), node->box_flavour, 0);
    const unsigned z = static_cast<unsigned>(fa.zone), nt = static_cast<unsigned>(fa.net),
                   f = static_cast<unsigned>(fa.node), p = static_cast<unsigned>(fa.point);
    char buf[160];
    if (bfilebox[0]) {
      std::snprintf(buf, sizeof buf, "%s.%u.%u.%u.%u.", fa.domain, z, nt, f, p);
      for (const brake_word& w : brake_ext) {
        std::string path = box_path(bfilebox, std::string(buf) + w.word);
        scan_box(q, &fa, path.c_str(), w.flavour, deleteablebox);
      }
    }
    if (tfilebox[0]) {
      std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", z, nt, f, p);
      const std::string lng = buf;
      char shrt[12];
      filebox_short_name(shrt, &fa);
      scan_box(q, &fa, box_path(tfilebox, lng).c_str(), 'f', deleteablebox);
      scan_box(q, &fa, box_path(tfilebox, lng + ".h").c_str(), 'h', deleteablebox);
      scan_box(q, &fa, box_path(tfilebox, shrt).c_str(), 'f', deleteablebox);
      scan_box(q, &fa, box_path(tfilebox, std::string(shrt) + "h").c_str(), 'h', deleteablebox);
    }
  }
}

} // namespace ftnq_detail

// q_scan_boxes - every box of the addresses into a queue
void q_scan_boxes(q_queue& q, const ftnaddress* addrs, int n) { scan_boxes(&q, addrs, n); }

// q_scan_boxes - summary form: only the nodes' file flavours are raised
void q_scan_boxes(q_summary_t, const ftnaddress* addrs, int n) { scan_boxes(nullptr, addrs, n); }

// q_scan_box - one box into a queue
void q_scan_box(q_queue& q, const ftnaddress* addr, const char* dir, char flavour,
                int delete_empty) {
  scan_box(&q, addr, dir, flavour, delete_empty);
}

// q_scan_box - summary form
void q_scan_box(q_summary_t, const ftnaddress* addr, const char* dir, char flavour,
                int delete_empty) {
  scan_box(nullptr, addr, dir, flavour, delete_empty);
}
