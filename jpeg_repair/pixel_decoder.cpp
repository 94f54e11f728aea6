// Baseline scan decoder to pixels.
#include "jpeg_repair/pixel_decoder.hpp"

namespace jpeg_repair {

Image decode_image_from_shift(ByteView, ByteView, const detail::JpegLayout*) { throw std::logic_error("not implemented: decode_image_from_shift"); }

namespace detail {
const std::array<std::array<double, 8>, 8>& idct_basis() { throw std::logic_error("not implemented: idct_basis"); }
}  // namespace detail

}  // namespace jpeg_repair
