// A self-contained baseline decoder from scan data to RGB pixels: one
// sequential scan without restart markers, decoded without the codec
// (Huffman decode, dequantisation, double-precision matrix IDCT,
// nearest-neighbour chroma upsampling, YCbCr to RGB).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "jpeg_repair/header.hpp"
#include "jpeg_repair/image.hpp"
#include "jpeg_repair/types.hpp"
#include "jpeg_repair/validation/huffman_baseline.hpp"

namespace jpeg_repair {

// RGB image of exactly the declared size, or an exception: a layout error
// (detail::HeaderParseError), a lookup error (std::out_of_range), the
// Huffman decode error (detail::HuffmanDecodeError) or the restart error
// (std::invalid_argument); and, before the picture or its planes are
// allocated, a RepairError for a frame whose RGB picture and sample planes
// together would take more than MAX_DECODE_BYTES.
Image decode_image_from_shift(ByteView header, ByteView tail_bytes,
                              const detail::JpegLayout* layout = nullptr);

namespace detail {

// Row u, column x: 0.5 * c(u) * cos((2x + 1) * u * pi / 16).
const std::array<std::array<double, 8>, 8>& idct_basis();

// MSB-first bit reader over destuffed scan bytes. Past the end it supplies
// zero bytes, at most MAX_PADDING_BYTES over its whole life: enough for the
// 16-bit look-ahead of the last codes; needing more is a decode error.
//
// A byte-at-a-time reader holding at most 23 bits loads a zero byte exactly
// when a peek needs bits past the data, so it fails precisely when the bits
// consumed plus the bits peeked exceed 8 * (size + 4). This one keeps up to
// 63 bits, refilled eight bytes at a time, and applies that same test, so
// its answers are the byte-at-a-time reader's.
class FastBitReader {
 public:
  static constexpr int MAX_PADDING_BYTES = 4;

  explicit FastBitReader(ByteView data)
      : data_(data.data()), n_(data.size()),
        limit_(8 * (static_cast<std::uint64_t>(data.size()) + MAX_PADDING_BYTES)) {}

  // The next `nbits` (1..16) bits, not consumed. Throws HuffmanDecodeError
  // when they would need a fifth zero byte.
  std::uint32_t peek(int nbits) {
    const std::uint64_t need = consumed_ + static_cast<std::uint64_t>(nbits);
    if (need > high_water_) {
      if (need > limit_) throw HuffmanDecodeError("scan data ran out");
      high_water_ = need;
    }
    if (avail_ < nbits) refill();
    return static_cast<std::uint32_t>(acc_ >> (64 - nbits));
  }
  // Drops bits that a preceding peek loaded.
  void consume(int nbits) {
    acc_ <<= nbits;
    avail_ -= nbits;
    consumed_ += static_cast<std::uint64_t>(nbits);
  }
  // Bits consumed since the reader was made: where the next code starts.
  std::uint64_t bits_consumed() const { return consumed_; }
  // Zero bytes a byte-at-a-time reader would have supplied so far.
  int padded_bytes() const {
    const std::uint64_t loaded = (high_water_ + 7) / 8;
    return loaded > n_ ? static_cast<int>(loaded - n_) : 0;
  }

 private:
  void refill() {
    if (pos_ + 8 <= n_) {
      std::uint64_t word = 0;
      for (int i = 0; i < 8; ++i) word = (word << 8) | data_[pos_ + static_cast<std::size_t>(i)];
      // Bits below the valid ones are always the data's own next bits (or
      // zero), so OR-ing the same bits in again is harmless.
      acc_ |= word >> avail_;
      const int taken = (63 - avail_) >> 3;
      pos_ += static_cast<std::size_t>(taken);
      avail_ += 8 * taken;
      return;
    }
    while (avail_ <= 56) {
      const std::uint64_t byte = pos_ < n_ ? data_[pos_++] : 0;  // zero fill past the end
      acc_ |= byte << (56 - avail_);
      avail_ += 8;
    }
  }

  const std::uint8_t* data_;
  std::size_t n_;
  std::uint64_t limit_;
  std::size_t pos_ = 0;
  std::uint64_t acc_ = 0;  // valid bits at the top
  int avail_ = 0;
  std::uint64_t consumed_ = 0;
  std::uint64_t high_water_ = 0;  // most bits any peek has needed
};

// The next `size` bits as a signed value by the EXTEND rule of T.81 F.2.2.1.
int receive_extend_fast(FastBitReader& reader, int size);

// One 8x8 block into `coeffs_out`, zig-zag order, index 0 the DC difference.
// Only the positions decoded are written: pass a cleared buffer.
void decode_block_fast(FastBitReader& reader, const FastLookupTable& dc_lookup,
                       const FastLookupTable& ac_lookup, std::array<int, 64>& coeffs_out);

// decode_block_fast for decoders that run over a whole scan and keep the
// quantised values: each lookup gets a small front table for the short
// codes, and the values go straight to natural order.
class BlockDecoder {
 public:
  BlockDecoder(const FastLookupTable& dc_lookup, const FastLookupTable& ac_lookup);
  ~BlockDecoder();
  BlockDecoder(BlockDecoder&&) noexcept;
  BlockDecoder& operator=(BlockDecoder&&) noexcept;

  // Returns the DC difference and writes the AC values at their natural
  // positions of `natural` (64 entries, to be cleared beforehand; entry 0 is
  // not written). Throws HuffmanDecodeError.
  int decode(FastBitReader& reader, std::int16_t* natural) const;
  // The same block rule, values dropped.
  void skip(FastBitReader& reader) const;

 private:
  struct Tables;
  std::unique_ptr<Tables> tables_;
};

// Spatial samples of one block of dequantised coefficients (natural order,
// row = vertical frequency): transpose(basis) * F * basis in double
// precision, rounded to single precision, row-major. With `sample_rows`
// (bit r for row r), only those rows are written, each exactly as in the
// whole block.
void inverse_dct(const std::array<double, 64>& coefficients, std::array<float, 64>& samples,
                 unsigned sample_rows = 0xFF);

}  // namespace detail
}  // namespace jpeg_repair
