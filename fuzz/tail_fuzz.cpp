// Fuzz target for tail recovery: the intact part of fuzzed data behind its
// damage, decoded against a fixed, genuine header into a coefficient
// picture of the header's frame and written as a JPEG. It must never
// crash, throw or leak; a recovery holds the frame's picture, its
// stretches lie in picture order inside it, and what it writes decodes.
//
// Input: one byte of parameters (bits 0-1 the header), then the data.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "reference_headers.hpp"
#include "jpeg_repair/codec.hpp"
#include "jpeg_repair/strategies.hpp"

namespace {
using namespace jpeg_repair;
using namespace jpeg_repair::detail;
using korvel_fuzz::require;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korvel_fuzz::init_reference_target([](int k, ByteView scan) {
    std::vector<Bytes> seeds;
    for (const std::size_t damaged : {std::size_t{0}, std::size_t{40}, scan.size() / 2}) {
      Bytes seed{static_cast<std::uint8_t>(k)};
      seed.insert(seed.end(), scan.begin(), scan.end());
      for (std::size_t i = 1; i <= damaged && i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 91 + 7);
      seed.push_back(0xFF);
      seed.push_back(0xD9);
      seeds.push_back(std::move(seed));
    }
    return seeds;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const HeaderInfo& header = korvel_fuzz::reference_info_for(data[0]);
  const ByteView corrupt(data + 1, size - 1);
  const TailOutcome outcome = recover_tail_coefficients(header, corrupt);
  if (!outcome.recovery) return 0;
  const TailRecovery& recovery = *outcome.recovery;
  const auto dims = header.dimensions();
  require(dims && recovery.image.width == dims->first && recovery.image.height == dims->second);
  const JpegLayout* layout = header.layout();
  require(layout != nullptr);
  std::int64_t previous_begin = 0;
  for (const PlacedStretch& s : recovery.stretches) {
    require(s.begin_mcu >= previous_begin && s.begin_mcu <= s.end_mcu && s.end_mcu <= layout->total_mcus);
    require(s.byte_offset >= 0 && s.byte_offset <= static_cast<std::int64_t>(corrupt.size()));
    previous_begin = s.begin_mcu;
  }
  const Bytes written = encode_coefficients(recovery.image);
  require(static_cast<bool>(decode_jpeg(written, DecodeMode::strict)));
  return 0;
}
