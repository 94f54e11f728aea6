// The one wrapper over libjpeg-turbo that every decode and encode of the
// engine goes through. libjpeg's errors are caught by its error manager and
// turned into return values or CodecError; nothing is printed and nothing
// calls exit().
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "jpeg_repair/image.hpp"
#include "jpeg_repair/types.hpp"

namespace jpeg_repair {

// Strict: data that runs out before the last row, or a codec error during
// decoding, fails. Lenient: the image is completed as if an EOI followed;
// after an error the rows decoded so far are kept and the rest are flat.
// Damage that libjpeg repairs itself and only warns about passes both.
enum class DecodeMode { lenient, strict };

// Largest decoded picture the engine will allocate, in bytes of output.
inline constexpr std::int64_t MAX_DECODE_BYTES = std::int64_t{1} << 30;

// libjpeg's largest frame side (a little under the 16-bit field's 65,535).
inline constexpr int MAX_JPEG_DIMENSION = 65500;

class CodecError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DecodeOutcome {
  std::optional<Image> image;  // grey or RGB, as the file decodes
  std::string error;           // set when `image` is absent
  explicit operator bool() const { return image.has_value(); }
};

// What a decode puts out: the picture as the file holds it (grey or RGB),
// or its grey picture alone, for checks that judge nothing else. A YCbCr
// file then gives its luminance samples: the colour components are still
// entropy-decoded (a strict decode fails on them as before) but neither
// transformed nor upsampled, which saves about a quarter of a whole decode.
enum class DecodeOutput { as_file, grey };

// Decodes a JPEG byte string. With `max_rows` > 0 only the first rows are
// decoded (the same rows a whole decode gives) and the image holds just those.
DecodeOutcome decode_jpeg(ByteView data, DecodeMode mode, int max_rows = 0,
                          DecodeOutput output = DecodeOutput::as_file) noexcept;

namespace detail {
// How many decodes decode_jpeg has started in this process: the measure by
// which tests and fuzz targets hold a search to its bound of decodes.
std::int64_t decode_count() noexcept;
}  // namespace detail

// Width and height from the header, without decoding the scan.
std::optional<std::pair<int, int>> read_jpeg_size(ByteView data) noexcept;

// Encodes an RGB (or grey) image at `quality`, every other setting at the
// codec's default. Throws CodecError.
Bytes encode_jpeg(const Image& image, int quality = 95);

// Encodes an all-black RGB picture one reused row at a time, with the
// luminance subsampling code (0 = 4:4:4, 1 = 4:2:2, 2 = 4:2:0), baseline or
// progressive, Huffman optimisation off. Throws CodecError.
Bytes encode_black_jpeg(int width, int height, int quality, int subsampling_code,
                        bool progressive);

// The same encode's output through its first SOS segment at least (the
// header the codec writes for that picture). A baseline encode writes its
// frame and scan headers when the first row goes in, so it stops there; a
// progressive one fits its tables to the whole picture and runs in full.
// Throws CodecError.
Bytes encode_black_jpeg_header(int width, int height, int quality, int subsampling_code,
                               bool progressive);

// ---- Coefficient-level encoding --------------------------------------------

// One component of a picture held as quantised DCT coefficients.
struct CoefficientComponent {
  int h = 1;  // sampling factors
  int v = 1;
  std::array<std::uint16_t, 64> quant{};  // quantiser steps, natural (row-major) order
  // The block grid covers whole MCUs (MCUs per line * h by MCU rows * v);
  // blocks row by row, 64 coefficients each in natural order.
  std::int64_t blocks_wide = 0;
  std::int64_t blocks_high = 0;
  std::vector<std::int16_t> coefficients;

  // The 64 coefficients of the block at (block_row, block_col).
  std::int16_t* block(std::int64_t block_row, std::int64_t block_col) {
    return coefficients.data() + static_cast<std::size_t>((block_row * blocks_wide + block_col) * 64);
  }
  const std::int16_t* block(std::int64_t block_row, std::int64_t block_col) const {
    return coefficients.data() + static_cast<std::size_t>((block_row * blocks_wide + block_col) * 64);
  }
};

struct CoefficientImage {
  int width = 0;
  int height = 0;
  std::vector<CoefficientComponent> components;  // one (grey) or three (YCbCr)
};

// Writes the coefficients as a baseline JPEG through libjpeg's coefficient
// interface (jpeg_write_coefficients): nothing is decoded to pixels or
// quantised again, so the picture is exactly the coefficients given. The
// typical Huffman tables of T.81 Annex K are used. Throws CodecError.
Bytes encode_coefficients(const CoefficientImage& image);

}  // namespace jpeg_repair
