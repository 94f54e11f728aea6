// Fuzz target for the codec wrapper and the decode checks: hostile bytes
// decoded strict and lenient, whole and top rows, must come back as an
// outcome (an image of the declared size, or an error text), never as a
// crash, an exception, a leak or a message on stderr. Inputs that declare
// a picture of more than a quarter megapixel are only decoded for their
// top rows, to keep each run fast (the seeds' real frames take a tenth of
// a second and more under the sanitizers) and within the memory limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "jpeg_repair/codec.hpp"
#include "jpeg_repair/validation.hpp"

namespace {
using namespace jpeg_repair;

void require(bool condition) {
  if (!condition) std::abort();
}

void check(const DecodeOutcome& outcome, int max_rows) {
  if (!outcome) {
    require(!outcome.error.empty());
    return;
  }
  const Image& image = *outcome.image;
  require(image.width > 0 && image.height > 0);
  require(image.channels == 1 || image.channels == 3);
  require(max_rows <= 0 || image.height <= max_rows);
  require(static_cast<std::int64_t>(image.pixels.size()) == image.stride() * image.height);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView bytes(data, size);
  const auto declared = read_jpeg_size(bytes);
  const bool small = declared && static_cast<std::int64_t>(declared->first) * declared->second <= 262'144;
  for (DecodeMode mode : {DecodeMode::strict, DecodeMode::lenient}) {
    check(decode_jpeg(bytes, mode, 16), 16);
    if (small) {
      const DecodeOutcome whole = decode_jpeg(bytes, mode);
      check(whole, 0);
      if (whole) {
        (void)detail::image_looks_like_photo(*whole.image);
        require(whole.image->width == declared->first && whole.image->height == declared->second);
      }
    }
  }
  return 0;
}
