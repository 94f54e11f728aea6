// Fuzz target of the progressive scan validator: a framed input (flags,
// header, stream) is judged as a progressive file's stream behind that
// header. The validator must never crash, and its entry points must agree:
// the whole verdict is the first scan's verdict followed by the verdict of
// the rest from where the first scan ends, and a valid stream's first scan
// fits. Seeds: small progressive encodes (every kind of scan, with and
// without restart markers) and the real progressive photo's header at a
// height of 16 rows with the start of its scan data.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "jpeg_repair/codec.hpp"
#include "jpeg_repair/header.hpp"
#include "jpeg_repair/validation/huffman_progressive.hpp"

namespace {
using namespace jpeg_repair;
using namespace jpeg_repair::detail;
using korvel_fuzz::require;

void add_encode_seeds(std::vector<Bytes>& seeds) {
  for (int code = 0; code < 3; ++code) {
    const Bytes whole = encode_black_jpeg(40 + 7 * code, 24 + 5 * code, 90, code, true);
    const Bytes header = extract_reference_header(whole);
    seeds.push_back(korvel_fuzz::frame(0, header, ByteView(whole).subspan(header.size())));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  bool encodes_added = false;
  korvel_fuzz::write_framed_seeds_if_asked(6144, [&](const Bytes& header, ByteView scan, std::vector<Bytes>& seeds) {
    if (!encodes_added) {
      add_encode_seeds(seeds);
      encodes_added = true;
    }
    if (is_progressive_header(header)) seeds.push_back(korvel_fuzz::frame(0, with_height(header, 16), scan));
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const korvel_fuzz::Framed input = korvel_fuzz::split_framed(data, size);
  const auto validator = ProgressiveValidator::for_header(HeaderInfo(input.header));
  if (!validator) {
    require(!judge_progressive_stream(input.header, input.tail).valid);
    return 0;
  }
  const ProgressiveVerdict whole = validator->judge(input.tail);
  const ProgressiveVerdict first = validator->judge_first_scan(input.tail);
  require(!whole.valid || whole.first_scan_fits);
  require(whole.first_scan_fits == first.first_scan_fits);
  if (!first.first_scan_fits) return 0;
  require(first.first_scan_end >= 0 && first.first_scan_end <= static_cast<std::int64_t>(input.tail.size()));
  require(whole == validator->judge_after_first_scan(input.tail, first.first_scan_end));
  require(!whole.valid || (whole.eoi > first.first_scan_end && input.tail[static_cast<std::size_t>(whole.eoi)] == 0xFF));
  return 0;
}
