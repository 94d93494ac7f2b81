// compress.cpp - deflating blocks of a file into frame bodies, inflating them back
//
// block_deflater::open, close, new_file, block_size, compress
// frame_inflater::open, close, inflate
//
// A block is one complete zlib stream (a header, the deflated data and its check sum), so
// each frame inflates on its own and a damaged one damages nothing after it. The sender
// does not know beforehand how far a block compresses: it deflates a guess (what filled
// the last frame well), and when the stream turned out larger than a frame, deflates a
// smaller share of the same bytes again, scaled by what it learnt. Text needs one try
// for most blocks.
#include "protocol/compress.hpp"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t FIRST_GUESS = 48 * 1024;  // text: about 4:1, a little under a frame
constexpr int FIT_TRIES = 3;               // shares of one block deflated at most
// fill - a stream aims at this share of a frame, so the next block of similar bytes still
// fits with a margin.
constexpr size_t FILL_NUM = 15;
constexpr size_t FILL_DEN = 16;

} // namespace

void deflate_end::operator()(z_stream* zs) const {
  deflateEnd(zs);
  delete zs;
}

void inflate_end::operator()(z_stream* zs) const {
  inflateEnd(zs);
  delete zs;
}

// block_deflater::open - a stream of the given level.
bool block_deflater::open(int level) {
  close();
  auto zs = std::make_unique<z_stream>();
  if (deflateInit(zs.get(), level) != Z_OK) return false;
  zs_.reset(zs.release());
  in_.assign(INFLATED_MAX, 0);
  // the largest stream of one block: bytes that do not shrink at all
  out_.assign(deflateBound(zs_.get(), INFLATED_MAX), 0);
  files_missed_ = 0;
  files_ = 0;
  new_file();
  guess_ = 0;
  return true;
}

// block_deflater::close - the stream and the buffers go.
void block_deflater::close() {
  zs_.reset();
  std::vector<unsigned char>().swap(in_);
  std::vector<unsigned char>().swap(out_);
}

// block_deflater::new_file - a new file gets its own tries.
void block_deflater::new_file() {
  no_shrink_ = 0;
  first_block_ = true;
  ++files_;
  if (files_missed_ >= FILES_MISSED_LIMIT && files_ % FILES_REPROBE_EVERY != 0)
    no_shrink_ = NO_SHRINK_LIMIT;
}

// block_deflater::block_size - the next block's share of the rest of the file.
size_t block_deflater::block_size(unsigned long rest) const {
  size_t want = guess_ ? guess_ : FIRST_GUESS;
  return static_cast<size_t>(std::min<unsigned long>(rest, std::min(want, INFLATED_MAX)));
}

// block_deflater::deflate_whole - one whole stream of in[0..n) into out_.
size_t block_deflater::deflate_whole(const unsigned char* in, size_t n) {
  if (deflateReset(zs_.get()) != Z_OK) return 0;
  zs_->next_in = const_cast<unsigned char*>(in);
  zs_->avail_in = static_cast<uInt>(n);
  zs_->next_out = out_.data();
  zs_->avail_out = static_cast<uInt>(out_.size());
  if (deflate(zs_.get(), Z_FINISH) != Z_STREAM_END) return 0;
  return static_cast<size_t>(zs_->total_out);
}

// block_deflater::compress - as much of in[0..n) as still fits one frame, deflated.
size_t block_deflater::compress(const unsigned char* in, size_t n, unsigned char* out,
                                size_t* used) {
  *used = 0;
  if (!trying() || n == 0) return 0;
  size_t take = std::min(n, INFLATED_MAX);
  const bool first = first_block_;
  first_block_ = false;
  for (int tries = 0; tries < FIT_TRIES && take > 0; ++tries) {
    size_t len = deflate_whole(in, take);
    if (len == 0) return 0; // zlib failed: this block goes plain
    if (len >= take) {
      ++no_shrink_;
      if (first) ++files_missed_;
      return 0;
    }
    size_t aim = COMPRESSED_BODY_MAX * FILL_NUM / FILL_DEN;
    if (len <= COMPRESSED_BODY_MAX) {
      no_shrink_ = 0;
      files_missed_ = 0;
      // Only a block that took all it was offered says how much would have filled the
      // frame; the tail of a file says nothing about what follows it.
      if (take == n || len > aim)
        guess_ = std::clamp<size_t>(take * aim / len, COMPRESSED_BODY_MAX, INFLATED_MAX);
      memcpy(out, out_.data(), len);
      *used = take;
      return len;
    }
    // Too large for a frame: the same bytes shrink about as much in a smaller share.
    take = take * aim / len;
    guess_ = std::max<size_t>(take, COMPRESSED_BODY_MAX);
  }
  return 0;
}

// frame_inflater::open - a stream for the session's compressed frames.
bool frame_inflater::open() {
  close();
  auto zs = std::make_unique<z_stream>();
  if (inflateInit(zs.get()) != Z_OK) return false;
  zs_.reset(zs.release());
  out_.assign(INFLATED_MAX + 1, 0);
  return true;
}

// frame_inflater::close - the stream and the buffer go.
void frame_inflater::close() {
  zs_.reset();
  std::vector<unsigned char>().swap(out_);
}

// frame_inflater::inflate - one body as one whole stream, INFLATED_MAX bytes at most.
frame_inflater::result frame_inflater::inflate(const unsigned char* body, size_t n,
                                               size_t* len) {
  *len = 0;
  if (!zs_ && !open()) {
    why_ = "cannot set up zlib";
    return result::corrupt;
  }
  if (inflateReset(zs_.get()) != Z_OK) {
    why_ = "cannot reset zlib";
    return result::corrupt;
  }
  zs_->next_in = const_cast<unsigned char*>(body);
  zs_->avail_in = static_cast<uInt>(n);
  zs_->next_out = out_.data();
  zs_->avail_out = static_cast<uInt>(out_.size());
  int rc = ::inflate(zs_.get(), Z_FINISH);
  size_t produced = out_.size() - zs_->avail_out;
  if (produced > INFLATED_MAX) {
    why_ = "inflates past 65536 bytes";
    return result::too_big;
  }
  if (rc != Z_STREAM_END) {
    why_ = zs_->msg ? zs_->msg : "stream cut short";
    return result::corrupt;
  }
  if (zs_->avail_in != 0) {
    why_ = "bytes behind the end of the stream";
    return result::corrupt;
  }
  *len = produced;
  return result::ok;
}
