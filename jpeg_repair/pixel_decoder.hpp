// A self-contained baseline decoder from scan data to RGB pixels: one
// sequential scan without restart markers, decoded without the codec
// (Huffman decode, dequantisation, double-precision matrix IDCT,
// nearest-neighbour chroma upsampling, YCbCr to RGB).
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>

#include "jpeg_repair/header.hpp"
#include "jpeg_repair/image.hpp"
#include "jpeg_repair/types.hpp"
#include "jpeg_repair/validation.hpp"

namespace jpeg_repair {

// RGB image of exactly the declared size, or an exception: a layout error
// (detail::HeaderParseError), a lookup error (std::out_of_range), the
// Huffman decode error (detail::HuffmanDecodeError) or the restart error
// (std::invalid_argument).
Image decode_image_from_shift(ByteView header, ByteView tail_bytes,
                              const detail::JpegLayout* layout = nullptr);

namespace detail {

// Natural (row-major) position of the k-th coefficient in zig-zag order.
inline constexpr std::array<int, 64> ZIGZAG{
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Row u, column x: 0.5 * c(u) * cos((2x + 1) * u * pi / 16).
const std::array<std::array<double, 8>, 8>& idct_basis();

}  // namespace detail
}  // namespace jpeg_repair
