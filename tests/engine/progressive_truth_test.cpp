// Truth tables for progressive photos, over the real progressive photo and
// libjpeg's progressive encodes: header damage repaired byte for byte at
// the true shift in fast and in full mode; damage inside the first scan or
// a later one never reported as a full repair; and single bytes changed
// inside each kind of scan, judged by the progressive scan validator, with
// the fraction caught per kind of scan printed for the record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "jpeg_repair/batch.hpp"
#include "jpeg_repair/types.hpp"
#include "jpeg_repair/validation/huffman_progressive.hpp"
#include "support/fixtures.hpp"
#include "support/progressive_cases.hpp"

namespace {

using namespace korvel_test;
using jpeg_repair::Bytes;
namespace d = jpeg_repair::detail;
namespace fs = std::filesystem;

struct RepairRun {
  jpeg_repair::RepairResult result;
  std::optional<Bytes> written;
};

// One file through the batch driver the window and the command line use:
// fast mode (fragment recovery only) or full mode (the full search and its
// height sweep first).
RepairRun repair(const ProgressiveCase& c, const Bytes& damaged, bool full_mode) {
  TempDir dir;
  const fs::path input = dir / "photo.jpg.locked";
  write_bytes(input, damaged);
  const jpeg_repair::BatchResults results = jpeg_repair::batch_repair_multi_fragment(
      header_of(c), {input}, dir / "out", jpeg_repair::DEFAULT_MIN_CLEAN_RUN, {}, {}, {},
      /*skip_full_search=*/!full_mode);
  RepairRun run{results.at(0).second, std::nullopt};
  if (run.result.output_path) run.written = jpeg_repair::read_file(*run.result.output_path);
  return run;
}

bool claims_full_repair(const jpeg_repair::RepairResult& r) {
  return r.repaired && !r.notes.empty() && r.notes.front().rfind("Repaired using a ", 0) == 0;
}

TEST(ProgressiveRepair, HeaderDamageIsRepairedByteForByteAtTheTrueShift) {
  for (const ProgressiveCase& c : progressive_cases()) {
    for (const std::uint64_t seed : {3u, 4u}) {
      // The photo's own Huffman tables lost too, so that the header given
      // (not the photo's own, rebuilt) does the repair.
      const Bytes damaged = without_own_huffman_tables(overwrite_random(c.jpeg, 0, c.sos_end * 2 / 3, seed), 0,
                                                       static_cast<std::size_t>(c.sos_end));
      for (const bool full_mode : {false, true}) {
        const std::string label = c.name + (full_mode ? ", full mode" : ", fast mode") + ", seed " + std::to_string(seed);
        const RepairRun run = repair(c, damaged, full_mode);
        ASSERT_TRUE(claims_full_repair(run.result)) << label << ": " << run.result.notes.front();
        EXPECT_EQ(run.result.shift_used, static_cast<std::int64_t>(c.sos_end)) << label;
        ASSERT_TRUE(run.written) << label;
        EXPECT_TRUE(*run.written == c.jpeg) << label;
      }
    }
  }
}

// The honest outcomes: no repair, or a partial result with its notes.
TEST(ProgressiveRepair, DamageInsideTheScansIsNeverAFullRepair) {
  for (const ProgressiveCase& c : progressive_cases()) {
    for (const ScanDamage& damage : scan_damages(c, 11)) {
      for (const bool full_mode : {false, true}) {
        const std::string label = c.name + ", " + damage.name + (full_mode ? ", full mode" : ", fast mode");
        const RepairRun run = repair(c, damage.data, full_mode);
        EXPECT_FALSE(claims_full_repair(run.result)) << label << ": " << run.result.notes.front();
        if (run.written) EXPECT_FALSE(*run.written == c.jpeg) << label;
        std::printf("[ report ] %s: %s\n", label.c_str(), run.result.notes.front().substr(0, 60).c_str());
      }
    }
  }
}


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
    const auto validator = d::ProgressiveValidator::for_header(jpeg_repair::HeaderInfo(header_of(c)));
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
