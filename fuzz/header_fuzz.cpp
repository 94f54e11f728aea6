// Fuzz target for the header operations: the reference-header extraction,
// the segment parsers, the parsed layout and header value, the height patch
// and the embedded-JPEG finder. Each may refuse hostile bytes only with its own
// documented error (RepairError or HeaderParseError); any other exception,
// crash, leak or undefined behaviour is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "jpeg_repair/header.hpp"
#include "jpeg_repair/header/header_info.hpp"
#include "jpeg_repair/validation.hpp"

namespace {
using namespace jpeg_repair;
using namespace jpeg_repair::detail;

void require(bool condition) {
  if (!condition) std::abort();
}

template <typename Fn>
void refusing_only_documented_errors(Fn&& fn) {
  try {
    fn();
  } catch (const RepairError&) {
  } catch (const HeaderParseError&) {
  }
}

void exercise_header(ByteView header, std::int64_t new_height) {
  refusing_only_documented_errors([&] { (void)is_progressive_header(header); });
  refusing_only_documented_errors([&] { (void)walk_mode_for(header); });
  refusing_only_documented_errors([&] { (void)header_dimensions(header); });
  refusing_only_documented_errors([&] { (void)parse_sof(header); });
  refusing_only_documented_errors([&] { (void)parse_sos_components(header); });
  refusing_only_documented_errors([&] { (void)parse_dri(header); });
  refusing_only_documented_errors([&] { (void)parse_dqt(header); });
  refusing_only_documented_errors([&] { (void)parse_dht(header); });
  refusing_only_documented_errors([&] {
    const Bytes patched = with_height(header, new_height);
    // The patch changes the declared height and nothing else.
    require(patched.size() == header.size());
    const auto dims = header_dimensions(patched);
    require(dims.has_value() && dims->second == new_height);
  });
  // The constructor rather than try_build, so that an undocumented
  // exception from a parser or a lookup table is not swallowed.
  refusing_only_documented_errors([&] {
    const JpegLayout layout(header);
    require(layout.total_mcus == layout.mcus_per_line * layout.mcu_lines);
    for (const auto* lookups : {&layout.dc_lookup, &layout.ac_lookup})
      for (const auto& entry : *lookups) require(entry.second.size() == 65536);
  });
  // The parsed value: the parsers' facts, and at another height those of
  // the patched header.
  const HeaderInfo info(header);
  require(info.progressive() == is_progressive_header(header));
  require(info.dimensions() == header_dimensions(header));
  require((info.layout() != nullptr) == JpegLayout::try_build(header).has_value());
  refusing_only_documented_errors([&] {
    const HeaderInfo taller = info.with_height(new_height);
    const HeaderInfo fresh(with_height(header, new_height));
    require(taller.dimensions() == fresh.dimensions());
    require((taller.layout() != nullptr) == (fresh.layout() != nullptr));
    require(!taller.layout() || taller.layout()->total_mcus == fresh.layout()->total_mcus);
    require(taller.final_scan() == fresh.final_scan());
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  // The last two bytes choose the height the patch writes (1..65,535).
  const std::int64_t new_height =
      size >= 2 ? 1 + (((data[size - 2] << 8) | data[size - 1]) % 65535) : 1;

  refusing_only_documented_errors([&] {
    const auto span = find_largest_embedded_jpeg(input);
    if (!span) return;
    require(0 <= span->start && span->start + 4 <= span->end && span->end <= static_cast<std::int64_t>(size));
    // The span runs from an SOI through the EOI that ends it.
    const auto at = [&](std::int64_t k) { return data[static_cast<std::size_t>(k)]; };
    require(at(span->start) == 0xFF && at(span->start + 1) == 0xD8);
    require(at(span->end - 2) == 0xFF && at(span->end - 1) == 0xD9);
  });
  exercise_header(input, new_height);
  refusing_only_documented_errors([&] {
    const Bytes header = extract_reference_header(input);
    require(header.size() <= size);
    exercise_header(header, new_height);
  });
  return 0;
}
