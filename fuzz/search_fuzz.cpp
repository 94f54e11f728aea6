// Fuzz target for the full-repair search and its height sweep: fuzzed data
// searched against a fixed, genuine header (reference_headers.hpp) over
// the whole of the data. It must never crash, throw or leak, it must stay
// within the file's budget of decodes (MAX_SEARCH_DECODES, plus the one
// early decode of each attempt's first candidate), and a shift it returns
// must pass the acceptance test with the header it returns.
//
// Input: one byte of parameters, then the data.
//  byte 0: bits 0-1 the header, bit 2 the height sweep (3 attempts).
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz_support.hpp"
#include "reference_headers.hpp"
#include "jpeg_repair/codec.hpp"
#include "jpeg_repair/strategies.hpp"
#include "jpeg_repair/validation.hpp"

namespace {
using namespace jpeg_repair;
using namespace jpeg_repair::detail;
using korvel_fuzz::require;
constexpr int SWEEP_ATTEMPTS = 3;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Seeds: each reference photo's scan data as it is, after junk bytes,
  // and with the sweep on.
  korvel_fuzz::init_reference_target([](int k, ByteView scan) {
    std::vector<Bytes> seeds;
    for (const int sweep : {0, 1}) {
      for (const int junk : {0, 9}) {
        Bytes seed{static_cast<std::uint8_t>(k | (sweep << 2))};
        for (int j = 0; j < junk; ++j) seed.push_back(static_cast<std::uint8_t>(0x21 + 5 * j));
        seed.insert(seed.end(), scan.begin(), scan.end());
        seeds.push_back(std::move(seed));
      }
    }
    return seeds;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const HeaderInfo& header = korvel_fuzz::reference_info_for(data[0]);
  const bool sweep = (data[0] & 4) != 0;
  const ByteView corrupt(data + 1, size - 1);
  SearchPrecomputation pre(corrupt, static_cast<std::int64_t>(corrupt.size()));
  const std::int64_t before = decode_count();
  std::optional<std::int64_t> shift;
  std::optional<HeaderInfo> used;
  if (sweep) {
    if (auto swept = find_best_shift_with_height_sweep_in(header, pre, 16, SWEEP_ATTEMPTS)) {
      shift = swept->shift;
      used = swept->header;
    }
  } else {
    shift = find_best_shift_in(header, pre);
    used = header;
  }
  require(decode_count() - before <= MAX_SEARCH_DECODES + (sweep ? SWEEP_ATTEMPTS : 1));
  if (shift) {
    require(0 <= *shift && *shift < static_cast<std::int64_t>(corrupt.size()));
    require(shift_is_valid(*used, corrupt, shift));
  }
  return 0;
}
