// Unclipped sample levels of a coefficient picture: each measured MCU's
// blocks go through the pixel decoder's inverse DCT, and the samples (and
// the pixels' RGB values, chroma enlarged by repetition) are counted into
// histograms of 1/8 level. MCU rows are shared out between a few threads.
#include "jpeg_repair/sample_levels.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>

#include "jpeg_repair/file_threads.hpp"
#include "jpeg_repair/pixel_decoder.hpp"

namespace jpeg_repair::detail {

namespace {
constexpr std::size_t BIN_COUNT = static_cast<std::size_t>(LevelHistogram::BINS);
}  // namespace

// Every histogram has the same number of bins, (512 + 256) * 4 = 3072, which is what lets merge
// add them index by index.
LevelHistogram::LevelHistogram() : counts_(BIN_COUNT, 0) {}

void LevelHistogram::merge(const LevelHistogram& other) {
  for (std::size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
}

// Summed in 64 bits because the bins are 32-bit counters and their sum can exceed what one of them
// holds.
std::int64_t LevelHistogram::total() const {
  std::int64_t n = 0;
  for (const std::uint32_t c : counts_) n += c;
  return n;
}

// Walks the bins until the running count reaches the target, then interpolates inside that bin.
// With 10 samples, all in bin 1024 (levels 0 to 0.25), a fraction of 0.5 gives a target of 5,
// halfway into the bin, and so -256 + 1024.5 / 4 = 0.125.
double LevelHistogram::quantile(double fraction) const {
  const std::int64_t total = this->total();
  if (total == 0) return 0.0;
  const double target = std::clamp(fraction, 0.0, 1.0) * static_cast<double>(total);
  double seen = 0;
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    const double here = static_cast<double>(counts_[i]);
    // Empty bins are passed over, so a fraction of 0 answers with the lower edge of the first
    // occupied bin and not with LOW.
    if (here > 0 && seen + here >= target) {
      const double within = here > 0 ? (target - seen) / here : 0.0;
      return LOW + (static_cast<double>(i) + within) / BINS_PER_LEVEL;
    }
    seen += here;
  }
  return HIGH;
}

// Only bins lying wholly below the level count. The position is truncated here and rounded up in
// count_above, so when a level falls inside a bin, that bin's samples are in neither answer.
std::int64_t LevelHistogram::count_below(double level) const {
  const double bin = std::clamp((level - LOW) * BINS_PER_LEVEL, 0.0, static_cast<double>(BIN_COUNT));
  std::int64_t n = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(bin); ++i) n += counts_[i];
  return n;
}

std::int64_t LevelHistogram::count_above(double level) const {
  const double bin = std::clamp((level - LOW) * BINS_PER_LEVEL, 0.0, static_cast<double>(BIN_COUNT));
  std::int64_t n = 0;
  for (std::size_t i = static_cast<std::size_t>(std::ceil(bin)); i < BIN_COUNT; ++i) n += counts_[i];
  return n;
}

void merge_levels(SampleLevels& into, const SampleLevels& part) {
  // A worker's part keeps planes at 0, since measure_mcus never sets it; taking the maximum
  // preserves the value already set in the total.
  into.planes = std::max(into.planes, part.planes);
  for (std::size_t c = 0; c < 3; ++c) {
    into.plane[c].merge(part.plane[c]);
    into.rgb[c].merge(part.rgb[c]);
  }
  into.mcus_measured += part.mcus_measured;
}

// Returns 0 when there is no first component or its horizontal factor is not positive, and callers
// must check for that before dividing by it. A grid 40 blocks wide with h = 2 has 20 MCUs per
// line.
std::int64_t mcus_per_line(const CoefficientImage& image) {
  if (image.components.empty() || image.components[0].h <= 0) return 0;
  return image.components[0].blocks_wide / image.components[0].h;
}

namespace {

// Picture-wide values worked out once and then only read by the workers.
struct Geometry {
  std::int64_t per_line = 0;
  int h_max = 1;
  int v_max = 1;
  std::array<std::int64_t, 3> samples_wide{};  // of each component inside the picture
  std::array<std::int64_t, 3> samples_high{};
};

// Measures the MCUs of `span` that `picked` chooses.
template <class Pick>
void measure_mcus(const CoefficientImage& image, const Geometry& g, McuSpan span,
                  std::array<int, 3> dc_steps, const Pick& picked, SampleLevels& out) {
  const std::size_t count = image.components.size();
  // Each component's samples of one MCU, 8 h by 8 v, level shift included,
  // and for each pixel column and row of an MCU the column and row of a
  // component's samples that cover it.
  std::array<std::vector<float>, 3> mcu;
  std::array<std::vector<int>, 3> from_x;
  std::array<std::vector<int>, 3> from_y;
  for (std::size_t c = 0; c < count; ++c) {
    const CoefficientComponent& comp = image.components[c];
    mcu[c].resize(static_cast<std::size_t>(64 * comp.h * comp.v));
    // Integer division repeats chroma samples: with h = 1 and h_max = 2, pixels 0 and 1 read
    // sample 0 and pixels 14 and 15 read sample 7.
    for (int px = 0; px < 8 * g.h_max; ++px) from_x[c].push_back(px * comp.h / g.h_max);
    // Holds the offset of the row's first sample, not the row number: the row is already
    // multiplied by the line length of 8 * h, so the pixel loop only adds a column.
    for (int py = 0; py < 8 * g.v_max; ++py) from_y[c].push_back(py * comp.v / g.v_max * 8 * comp.h);
  }
  std::array<double, 64> f{};
  std::array<float, 64> block{};
  const std::int64_t mcu_w = 8 * std::int64_t{g.h_max};
  const std::int64_t mcu_h = 8 * std::int64_t{g.v_max};
  std::int64_t row = span.first / g.per_line;
  std::int64_t col = span.first % g.per_line;
  for (std::int64_t m = span.first; m < span.end; ++m) {
    // The position must advance for skipped MCUs too, so this step stands before the test of
    // picked.
    if (m != span.first && ++col == g.per_line) {
      col = 0;
      ++row;
    }
    if (!picked(m)) continue;
    ++out.mcus_measured;
    for (std::size_t c = 0; c < count; ++c) {
      const CoefficientComponent& comp = image.components[c];
      const int width = 8 * comp.h;
      for (int by = 0; by < comp.v; ++by) {
        for (int bx = 0; bx < comp.h; ++bx) {
          const std::int16_t* coef = comp.block(row * comp.v + by, col * comp.h + bx);
          for (std::size_t i = 0; i < 64; ++i)
            f[i] = static_cast<double>(coef[i]) * comp.quant[i];
          // Moving the DC before the transform shifts all 64 samples equally, by an eighth of the
          // dequantised change: 3 steps with a quantiser of 16 add 48, or 6 levels.
          f[0] += static_cast<double>(dc_steps[c]) * comp.quant[0];
          inverse_dct(f, block);
          // Samples of this block that lie inside the picture.
          const std::int64_t inside_x =
              std::clamp<std::int64_t>(g.samples_wide[c] - (col * comp.h + bx) * 8, 0, 8);
          // A block beyond the edge clamps to 0 and one wholly inside to 8. With 51 sample rows,
          // the block starting at row 48 has 3 inside.
          const std::int64_t inside_y =
              std::clamp<std::int64_t>(g.samples_high[c] - (row * comp.v + by) * 8, 0, 8);
          for (int y = 0; y < 8; ++y) {
            float* line = mcu[c].data() + (by * 8 + y) * width + bx * 8;
            for (int x = 0; x < 8; ++x) line[x] = block[static_cast<std::size_t>(y * 8 + x)] + 128.0f;
            // Samples past the edge are stored but not counted, because they are the encoder's
            // padding and not part of the picture.
            if (y < inside_y)
              for (std::int64_t x = 0; x < inside_x; ++x) out.plane[c].add(line[x]);
          }
        }
      }
    }
    // Grey pictures end here, leaving their RGB histograms empty.
    if (count != 3) continue;
    // Edge MCUs may reach past the picture, so the pixel loops stop at its declared width and
    // height.
    const std::int64_t px_end = std::min<std::int64_t>(mcu_w, image.width - col * mcu_w);
    const std::int64_t py_end = std::min<std::int64_t>(mcu_h, image.height - row * mcu_h);
    for (std::int64_t py = 0; py < py_end; ++py) {
      const float* yl = mcu[0].data() + from_y[0][static_cast<std::size_t>(py)];
      const float* bl = mcu[1].data() + from_y[1][static_cast<std::size_t>(py)];
      const float* rl = mcu[2].data() + from_y[2][static_cast<std::size_t>(py)];
      for (std::int64_t px = 0; px < px_end; ++px) {
        const std::size_t x = static_cast<std::size_t>(px);
        const float Y = yl[from_x[0][x]];
        const float Cb = bl[from_x[1][x]] - 128.0f;
        const float Cr = rl[from_x[2][x]] - 128.0f;
        // The sums are deliberately not limited to 0..255: Y = 250 with Cr = 100 is counted at
        // 390.2, which is the overshoot being measured.
        out.rgb[0].add(Y + 1.402f * Cr);
        out.rgb[1].add(Y - 0.344136f * Cb - 0.714136f * Cr);
        out.rgb[2].add(Y + 1.772f * Cb);
      }
    }
  }
}

}  // namespace

SampleLevels unclipped_sample_levels(const CoefficientImage& image, McuSpan span,
                                     std::int64_t max_mcus, std::array<int, 3> dc_steps) {
  SampleLevels levels;
  const std::size_t count = image.components.size();
  levels.planes = static_cast<int>(count);
  Geometry g;
  g.per_line = mcus_per_line(image);
  // Other component counts and an unusable block grid return levels with no samples; the check
  // also protects the later divisions by per_line.
  if ((count != 1 && count != 3) || g.per_line <= 0) return levels;
  for (const CoefficientComponent& comp : image.components) {
    g.h_max = std::max(g.h_max, comp.h);
    g.v_max = std::max(g.v_max, comp.v);
  }
  for (std::size_t c = 0; c < count; ++c) {
    const CoefficientComponent& comp = image.components[c];
    // Rounds up so that a partly covered sample counts as inside: a width of 101 with h = 1 and
    // h_max = 2 gives 51 samples.
    g.samples_wide[c] = (std::int64_t{image.width} * comp.h + g.h_max - 1) / g.h_max;
    g.samples_high[c] = (std::int64_t{image.height} * comp.v + g.v_max - 1) / g.v_max;
  }
  span.first = std::max<std::int64_t>(span.first, 0);
  span.end = std::min(span.end, g.per_line * (image.components[0].blocks_high / image.components[0].v));
  if (span.first >= span.end) return levels;
  // Beyond `max_mcus`, every stride-th MCU in a scattered order (a
  // multiplicative hash of its index), so that a dark or bright patch a few
  // MCU rows high is measured in proportion instead of all or not at all.
  const std::int64_t mcus = span.end - span.first;
  // Rounding up keeps the expected number near or below the limit: 1000 MCUs with a limit of 300
  // give a stride of 4, so about 250 are measured. A limit of 0 measures them all.
  const std::uint64_t stride = max_mcus > 0 && mcus > max_mcus
                                   ? static_cast<std::uint64_t>((mcus + max_mcus - 1) / max_mcus)
                                   : 1;
  // At least one worker, and no more than there are whole MCU lines in the span, so a small span
  // is not split among many threads.
  const std::size_t workers = static_cast<std::size_t>(std::clamp<std::int64_t>(
      std::int64_t{file_threads()}, 1,
      std::max<std::int64_t>(1, mcus / std::max<std::int64_t>(1, g.per_line))));
  // Each worker counts into its own entry, so the histograms need no locking.
  std::vector<SampleLevels> parts(workers);
  // Workers take whole slices of the span, so each walks its own MCUs.
  const std::int64_t slice = (mcus + static_cast<std::int64_t>(workers) - 1) /
                             static_cast<std::int64_t>(workers);
  const auto work = [&](std::size_t w) {
    const FileThreadsScope alone(1);
    const McuSpan part{span.first + static_cast<std::int64_t>(w) * slice,
                       std::min(span.end, span.first + static_cast<std::int64_t>(w + 1) * slice)};
    // Rounding the slice up can leave the last workers nothing: 5 MCUs among 4 workers make slices
    // of 2, and the fourth would start at 6.
    if (part.first >= part.end) return;
    measure_mcus(image, g, part, dc_steps,
                 [stride](std::int64_t m) {
                   // The hash uses the MCU's index in the picture, not in the slice, so the choice
                   // does not depend on how many workers share the span.
                   return stride == 1 ||
                          (static_cast<std::uint64_t>(m) * 0x9E3779B97F4A7C15ull >> 32) % stride == 0;
                 },
                 parts[w]);
  };
  std::vector<std::thread> threads;
  std::size_t here_from = workers;  // slices no thread could be started for
  // Starts at 1 because the calling thread measures slice 0 itself.
  for (std::size_t w = 1; w < workers; ++w) {
    try {
      threads.emplace_back(work, w);
    } catch (const std::system_error&) {
      here_from = w;
      break;
    }
  }
  work(0);
  for (std::size_t w = here_from; w < workers; ++w) work(w);
  // All threads must be joined before the merge, since they write to parts and use this function's
  // locals by reference.
  for (std::thread& t : threads) t.join();
  for (const SampleLevels& part : parts) merge_levels(levels, part);
  return levels;
}

}  // namespace jpeg_repair::detail
