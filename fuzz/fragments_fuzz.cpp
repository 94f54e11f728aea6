// Fuzz target for fragment recovery, the fast road: every clean stretch of
// fuzzed data found window after window against a fixed, genuine header,
// then stitched. It must never crash, throw (but for the codec's own
// error on a stitch) or leak, and must stay within the file's budget of
// decodes; the fragments it finds lie in file order inside the data
// without overlapping.
//
// Input: one byte of parameters, then the data.
//  byte 0: bits 0-1 the header, bits 2-3 the minimum clean run (32, 128,
//          512 or 2,048 bytes), bit 4 the rows measured (8 or 16).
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
    for (const int run : {0, 1}) {
      // Whole, and with a chunk destroyed in the middle.
      Bytes seed{static_cast<std::uint8_t>(k | (run << 2))};
      seed.insert(seed.end(), scan.begin(), scan.end());
      seeds.push_back(seed);
      for (std::size_t i = seed.size() / 3; i < seed.size() / 3 + 300 && i < seed.size(); ++i)
        seed[i] = static_cast<std::uint8_t>(i * 37);
      seeds.push_back(std::move(seed));
    }
    return seeds;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const HeaderInfo& header = korvel_fuzz::reference_info_for(data[0]);
  const std::int64_t min_clean_run = std::int64_t{32} << (2 * ((data[0] >> 2) & 3));
  const int top_rows = (data[0] & 0x10) ? 16 : 8;
  const ByteView corrupt(data + 1, size - 1);
  const auto n = static_cast<std::int64_t>(corrupt.size());

  const std::int64_t before = decode_count();
  const FragmentSearch found = search_fragments(header, corrupt, min_clean_run, top_rows, 12.0, {}, {});
  require(decode_count() - before <= MAX_SEARCH_DECODES);
  std::int64_t next = 0;
  for (const Fragment& f : found.fragments) {
    require(f.shift >= next && f.shift < n);
    require(f.run_length >= 0 && f.shift + f.run_length <= n);
    next = f.shift + f.run_length + 1;
  }
  try {
    const std::optional<Image> canvas = merge_fragments(header, corrupt, found.fragments);
    if (canvas) require(!canvas->empty() && canvas->channels == 3);
  } catch (const CodecError&) {
    // A stretch the codec cannot decode at all: repair_multi_fragment
    // reports it as the file's failure.
  }
  return 0;
}
