// Fuzz target for the partial-boundary search: fuzzed data searched by
// find_partial_shift against a fixed, genuine header (see
// reference_headers.hpp), with a small minimum clean run and a window of
// at most 64 candidates so that each execution stays quick. It must never
// crash, throw, leak or run past its window, and a boundary it returns
// must lie inside the window, survive the byte-stuffing walk for the
// minimum clean run and decode completely as the header's scan. A stop
// requested before the first candidate yields no boundary.
//
// Input: four bytes of parameters, then the data.
//  byte 0: bits 0-1 the header, bits 2-3 the minimum clean run (32, 128,
//          512 or 2,048 bytes), bit 4 the rows measured (8 or 16);
//  bytes 1-2: the window's first shift (modulo the data length + 1);
//  byte 3: the window's width, 1 to 64 candidates.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_support.hpp"
#include "reference_headers.hpp"
#include "jpeg_repair/strategies.hpp"
#include "jpeg_repair/validation.hpp"

namespace {
using namespace jpeg_repair;
using namespace jpeg_repair::detail;
using korvel_fuzz::require;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Seeds: each reference photo's scan data with the window over its true
  // shift (0, or 5 after five junk bytes) and over a wrong stretch.
  korvel_fuzz::init_reference_target([](int k, ByteView scan) {
    std::vector<Bytes> seeds;
    for (const int run : {0, 1, 2}) {
      for (const int junk : {0, 5}) {
        for (const int lo : {0, 40}) {
          Bytes seed{static_cast<std::uint8_t>(k | (run << 2)), 0, static_cast<std::uint8_t>(lo), 15};
          for (int j = 0; j < junk; ++j) seed.push_back(static_cast<std::uint8_t>(0x33 + 7 * j));
          seed.insert(seed.end(), scan.begin(), scan.end());
          seeds.push_back(std::move(seed));
        }
      }
    }
    return seeds;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const Bytes& header = korvel_fuzz::reference_header_for(data[0]);
  const HeaderInfo& info = korvel_fuzz::reference_info_for(data[0]);
  const std::int64_t min_clean_run = std::int64_t{32} << (2 * ((data[0] >> 2) & 3));
  const int top_rows = (data[0] & 0x10) ? 16 : 8;
  const ByteView corrupt(data + 4, size - 4);
  const auto n = static_cast<std::int64_t>(corrupt.size());
  const std::int64_t lo = ((std::int64_t{data[1]} << 8) | data[2]) % (n + 1);
  const std::int64_t hi = lo + 1 + (data[3] & 63);

  int polls = 0;
  int lines = 0;
  const StopFlag count_polls = [&] {
    ++polls;
    return false;
  };
  const LogFn count_lines = [&](const std::string&) { ++lines; };
  const std::optional<std::int64_t> shift =
      find_partial_shift(info, corrupt, SearchRange{lo, hi}, min_clean_run, top_rows, 12.0,
                         count_lines, count_polls);
  // One poll per candidate tried, and only candidates of the window.
  require(polls <= hi - lo);
  if (shift) {
    require(lo <= *shift && *shift < std::min(hi, n));
    require(lines >= 1);
    const ByteView tail = corrupt.subspan(static_cast<std::size_t>(*shift));
    require(scan_clean_run_length(corrupt, *shift, nullptr, walk_mode_for(header)) >= min_clean_run);
    require(huffman_scan_is_valid(header, tail));
  }

  const StopFlag stopped = [] { return true; };
  require(!find_partial_shift(info, corrupt, SearchRange{lo, hi}, min_clean_run, top_rows, 12.0, {},
                              stopped));
  return 0;
}
