// compress.hpp - compressed data frames: blocks of a file deflated into one frame body,
// frame bodies inflated under a hard bound
//
// block_deflater  the sending side: how much of a file the next block takes, one block
//                 deflated into one body (one zlib stream, as compress() makes it) when
//                 it fits a frame and shrinks, and the count of blocks that did not
//                 shrink, after which a file is sent plain for the rest of its way
// frame_inflater  the receiving side: one body inflated whole into a buffer of its own;
//                 a body that is not one complete stream, or that stands for more than
//                 INFLATED_MAX bytes, is refused and nothing of it is handed on
//
// Both keep their zlib stream for the session (reset per block, not set up anew); the
// stream lives on the heap, since zlib's state points back at it, so the owners move
// freely. Nothing here logs; the frame layer says what a failure means.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <memory>
#include <vector>

constexpr size_t COMPRESSED_BODY_MAX = 0x3fff; // 16383: any data frame in compression mode
constexpr unsigned COMPRESSED_FLAG = 0x4000;   // in a data frame's header: the body is deflated
constexpr size_t INFLATED_MAX = 65536;         // file bytes one compressed frame may stand for
constexpr int NO_SHRINK_LIMIT = 3;             // blocks in a row that did not shrink: give up
// A run of files that do not shrink (archives, bundles, many small ones) costs a deflate of
// each: after this many files in a row whose first block did not shrink, only every
// FILES_REPROBE_EVERY-th file is tried, until one shrinks again.
constexpr int FILES_MISSED_LIMIT = 8;
constexpr unsigned long FILES_REPROBE_EVERY = 32;

// deflate_end, inflate_end - end a zlib stream of their kind and free it.
struct deflate_end {
  void operator()(z_stream* zs) const;
};
struct inflate_end {
  void operator()(z_stream* zs) const;
};

class block_deflater {
public:
  // open - a zlib stream of the given level (1..9); false when zlib cannot set it up.
  bool open(int level);
  void close();
  bool is_open() const { return zs_ != nullptr; }
  // new_file - the next block starts a file of its own: it is tried again, whatever the
  // last file did, unless the last FILES_MISSED_LIMIT files in a row began with a block
  // that did not shrink (a run of archives or bundles): then only every
  // FILES_REPROBE_EVERY-th file is tried, until one shrinks again.
  void new_file();
  // trying - blocks of this file are still worth compressing.
  bool trying() const { return zs_ && no_shrink_ < NO_SHRINK_LIMIT; }
  // block_size - bytes of the file the next block should take, rest being what is left;
  // at most INFLATED_MAX, at least 1 when rest is.
  size_t block_size(unsigned long rest) const;
  // input - room for block_size() bytes of the file.
  unsigned char* input() { return in_.data(); }
  // compress - deflate the first bytes of in[0..n) into out (room for
  // COMPRESSED_BODY_MAX bytes). The body's length, with *used the file bytes it stands
  // for (n or fewer: the rest did not fit this frame); 0 when the block does not shrink
  // (counted) or zlib failed, and the block goes plain.
  size_t compress(const unsigned char* in, size_t n, unsigned char* out, size_t* used);

private:
  // deflate_whole - one complete stream of in[0..n) into out_: its length, 0 when zlib
  // failed.
  size_t deflate_whole(const unsigned char* in, size_t n);

  std::unique_ptr<z_stream, deflate_end> zs_;
  int no_shrink_ = 0;           // blocks of this file in a row that did not shrink
  bool first_block_ = true;     // the next block tried is the first of its file
  int files_missed_ = 0;        // files in a row whose first block did not shrink
  unsigned long files_ = 0;     // files begun, for the probes of a run that missed
  size_t guess_ = 0;            // input that filled the last frame well (0: none yet)
  std::vector<unsigned char> in_;  // INFLATED_MAX
  std::vector<unsigned char> out_; // the largest stream of INFLATED_MAX bytes
};

class frame_inflater {
public:
  enum class result { ok, corrupt, too_big };

  bool open();
  void close();
  // inflate - body[0..n) as one whole stream into out(); *len its length. Anything left
  // over behind the stream's end, a stream cut short or damaged is `corrupt'; one that
  // inflates past INFLATED_MAX is `too_big'.
  result inflate(const unsigned char* body, size_t n, size_t* len);
  const unsigned char* out() const { return out_.data(); }
  // why - zlib's words for the last failure (or a fixed text), for the log.
  const char* why() const { return why_; }

private:
  std::unique_ptr<z_stream, inflate_end> zs_;
  const char* why_ = "";
  std::vector<unsigned char> out_; // INFLATED_MAX + 1: one byte more tells past the bound
};
