// Fuzz target for the pixel decoder: a fuzzed header and fuzzed scan data
// either come back as an RGB picture of exactly the declared size or as
// one of the decoder's own errors (layout, lookup, Huffman, restart, decode
// budget). Any other exception, a crash, a leak or undefined behaviour is a
// finding. The decoder shares the validator's block rules, so the two must
// agree: a picture only where the validator accepts the same data, and a
// Huffman error only where it rejects it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "fuzz_support.hpp"
#include "jpeg_repair/header.hpp"
#include "jpeg_repair/pixel_decoder.hpp"
#include "jpeg_repair/validation.hpp"

namespace {
using namespace jpeg_repair;
using namespace jpeg_repair::detail;
using korvel_fuzz::require;

enum class Ended { picture, huffman, restart, other };

// `expected` is the layout built from the same header, when one can be.
Ended decode(ByteView header, ByteView tail, const JpegLayout* layout, const JpegLayout* expected) {
  try {
    const Image image = decode_image_from_shift(header, tail, layout);
    require(expected != nullptr && image.channels == 3);
    require(image.width == expected->width && image.height == expected->height);
    require(static_cast<std::int64_t>(image.pixels.size()) ==
            std::int64_t{image.width} * image.height * 3);
    return Ended::picture;
  } catch (const HuffmanDecodeError&) {
    return Ended::huffman;
  } catch (const std::invalid_argument& e) {
    require(std::strcmp(e.what(), "decode_image_from_shift only supports scans with no restart markers") == 0);
    return Ended::restart;
  } catch (const HeaderParseError&) {
  } catch (const std::out_of_range&) {
  } catch (const RepairError&) {
  }
  return Ended::other;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Seeds: codec-made headers of each photo's width and sampling at 16 and
  // 8 rows (and grey photos' own headers) in front of the photo's first
  // scan bytes, so whole pictures decode; and the photo's own header at its
  // real height, where the data runs out.
  korvel_fuzz::write_framed_seeds_if_asked(12288, [](const Bytes& header, ByteView scan, std::vector<Bytes>& seeds) {
    const auto dims = header_dimensions(header);
    const auto frame = parse_sof(header);
    if (!dims || !frame || frame->components.empty() || is_progressive_header(header)) return;
    if (header.size() <= 16384 && parse_dri(header) == 0) {
      seeds.push_back(korvel_fuzz::frame(0, header, scan));
      seeds.push_back(korvel_fuzz::frame(0, with_height(header, 8), scan));
    }
    if (frame->components.size() == 3) {
      const char* sampling = korvel_fuzz::sampling_name(frame->components.front());
      for (const int rows : {16, 8})
        seeds.push_back(korvel_fuzz::frame(0, build_generic_header(dims->first, rows, 90, sampling), scan));
    }
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const korvel_fuzz::Framed input = korvel_fuzz::split_framed(data, size);
  const Bytes header(input.header.begin(), input.header.end());
  const std::optional<JpegLayout> layout = JpegLayout::try_build(header);
  const JpegLayout* expected = layout ? &*layout : nullptr;
  const Ended own = decode(header, input.tail, nullptr, expected);
  if (!layout) {
    require(own == Ended::other);
    return 0;
  }
  require(own == decode(header, input.tail, expected, expected));
  // The decoder reads any header as one sequential scan; the validator
  // accepts progressive headers unread, so they are not compared.
  if (layout->restart_interval != 0) {
    require(own == Ended::restart);
  } else if (!is_progressive_header(header)) {
    const bool valid = huffman_scan_is_valid(header, input.tail, std::nullopt, &*layout);
    if (own == Ended::picture) require(valid);
    if (own == Ended::huffman) require(!valid);
  }
  return 0;
}
