// Truth tables for progressive photos: single bytes changed inside each
// kind of scan of the real progressive photo and of libjpeg's progressive
// encodes, judged by the progressive scan validator, with the fraction
// caught per kind of scan printed for the record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "jpeg_repair/validation/huffman_progressive.hpp"
#include "support/fixtures.hpp"
#include "support/progressive_cases.hpp"

namespace {

using namespace korvel_test;
using jpeg_repair::Bytes;
namespace d = jpeg_repair::detail;


// Bytes of each scan's entropy-coded data (48 spread over every scan, its
// last byte among them), each changed to another value on its own. Not
// every change can be caught: a change that touches only raw bits
// (coefficient values inside their category, signs, correction bits, the
// fill bits of a scan's last byte, nearly all of a DC refinement scan) or
// whose codes fall back into step within the same block leaves a legal
// stream of another picture. The DC values' range and the coefficient
// limits of the quantisers catch part of the first kind.
TEST(ProgressiveValidator, ChangedBytesInsideScansAreCaught) {
  struct Count {
    int tried = 0;
    int caught = 0;
  };
  std::map<std::string, Count> by_kind;
  std::map<std::string, Count> last_bytes;
  std::mt19937 rng(20240613);
  for (const ProgressiveCase& c : progressive_cases()) {
    const auto validator = d::ProgressiveValidator::for_header(header_of(c));
    ASSERT_TRUE(validator) << c.name;
    Bytes data = c.jpeg;
    for (const ScanExtent& scan : scans_of(c.jpeg)) {
      const std::size_t length = scan.end - scan.begin;
      const std::size_t samples = std::min<std::size_t>(length, 48);
      for (std::size_t i = 0; i < samples; ++i) {
        const std::size_t at = scan.begin + (length - 1) * i / std::max<std::size_t>(samples - 1, 1);
        const std::uint8_t was = data[at];
        data[at] = static_cast<std::uint8_t>(was ^ (1 + rng() % 255));
        const bool caught = !validator->judge(tail_of(data, c.sos_end)).valid;
        data[at] = was;
        Count& count = at + 1 == scan.end ? last_bytes[korvel_test::scan_kind(scan)] : by_kind[korvel_test::scan_kind(scan)];
        ++count.tried;
        count.caught += caught ? 1 : 0;
      }
    }
  }
  // Measured: about 84 % (DC first), 81 % (AC first), 49 % (AC refinement)
  // and 22 % (DC refinement, caught only where the change makes or breaks a
  // marker or a stuffed byte).
  const std::map<std::string, double> floor{
      {"DC first", 0.75}, {"AC first", 0.75}, {"AC refinement", 0.40}, {"DC refinement", 0.10}};
  for (const auto& [kind, count] : by_kind) {
    const double fraction = static_cast<double>(count.caught) / count.tried;
    std::printf("changed byte caught, %s scans: %d of %d (%.1f %%); last byte of the scan: %d of %d\n",
                kind.c_str(), count.caught, count.tried, 100.0 * fraction, last_bytes[kind].caught,
                last_bytes[kind].tried);
    EXPECT_GE(fraction, floor.at(kind)) << kind;
  }
}

}  // namespace
