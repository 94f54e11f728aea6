// Benchmarks of the entropy-data walks and span lists: building the
// FF-position list and both span lists once for a damaged photo, and
// walking thousands of candidates through a zero-filled dead zone, the case
// where a walk that rescanned bytes between 0xFF bytes used to take hours.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "harness.hpp"
#include "jpeg_repair/validation.hpp"

namespace {
using namespace jpeg_repair;

// The benchmark photo with its first 60,000 bytes zeroed.
struct ZeroedPrefix {
  std::vector<unsigned char> original;
  Bytes damaged;
  explicit ZeroedPrefix(const korvel_bench::Options& opt) : original(korvel_bench::load(opt.photo)) {
    damaged.assign(original.begin(), original.end());
    for (std::size_t i = 0; i < damaged.size() && i < 60000; ++i) damaged[i] = 0;
  }
};

korvel_bench::Prepared build_lists(const korvel_bench::Options& opt) {
  auto data = std::make_shared<ZeroedPrefix>(opt);
  return korvel_bench::Prepared{
      [data] {
        const ByteView buffer(data->damaged);
        const auto n = static_cast<std::int64_t>(buffer.size());
        const auto ff = detail::find_ff_positions(buffer);
        const auto markers = detail::find_marker_spans(buffer, n);
        const auto gaps = detail::find_degenerate_gap_spans(buffer, ff, n);
        if (ff.empty() && markers.empty() && gaps.empty()) std::abort();
      },
      [data] { korvel_bench::peer_read_coefficients(data->original); }};
}

// 6,000 candidates inside the dead zone, each walked to the EOI with the
// shared list (the span lookups would reject them first in a search).
korvel_bench::Prepared dead_zone_candidates(const korvel_bench::Options& opt) {
  auto data = std::make_shared<ZeroedPrefix>(opt);
  auto ff = std::make_shared<detail::FfPositions>(detail::find_ff_positions(data->damaged));
  return korvel_bench::Prepared{
      [data, ff] {
        std::int64_t clean = 0;
        for (std::int64_t shift = 0; shift < 60000; shift += 10)
          clean += detail::scan_ends_cleanly(data->damaged, shift, detail::DEFAULT_MAX_TRAILING_SLACK, ff.get());
        if (clean < 0) std::abort();
      },
      [data] { korvel_bench::peer_read_coefficients(data->original); }};
}

}  // namespace

KORVEL_SCENARIO("walks_build_lists", build_lists);
KORVEL_SCENARIO("walks_dead_zone_candidates", dead_zone_candidates);
