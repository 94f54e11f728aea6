// Fuzz target for the salvage of a photo's own header and the inference of
// what it lost: every sound segment, every scan header found with what
// precedes it, the header assembled from those parts, and the whole search
// for an own or estimated header. Nothing may throw, crash, leak or hang;
// what is found must hold together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "jpeg_repair/header.hpp"
#include "jpeg_repair/strategies/inference.hpp"
#include "jpeg_repair/header/salvage.hpp"
#include "jpeg_repair/strategies/own_header.hpp"
#include "jpeg_repair/validation.hpp"

namespace {
using namespace jpeg_repair;
using namespace jpeg_repair::detail;

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  const auto length = static_cast<std::int64_t>(size);
  for (std::int64_t pos = 0; pos < length; ++pos) {
    const std::int64_t n = sound_segment_length(input, pos);
    require(n == 0 || (n >= 4 && pos + n <= length && data[pos] == 0xFF));
  }
  for (const SurvivingHeader& found : salvage_surviving_headers(input, length)) {
    require(found.parts.scan.has_value());
    require(found.scan_offset < found.scan_start && found.scan_start <= length);
    (void)describe_parts(found.parts);
    const Bytes header = assemble_header(found.parts);
    // The assembled header walks to its own scan header, which ends it.
    require(extract_reference_header(header).size() == header.size());
    if (missing_parts(found.parts).none()) require(JpegLayout::try_build(header).has_value());
  }
  try {
    const auto own = find_own_header(input);
    if (own) {
      require(own->shift >= 0 && own->shift <= length);
      require(own->header.size() >= 2 && own->header[0] == 0xFF && own->header[1] == 0xD8);
      require(own->estimated() == !own->rebuilt.estimated.empty());
    }
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
