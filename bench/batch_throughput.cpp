// Benchmark of a whole batch on every core against the same batch on one:
//  - batch_throughput: 60 damaged copies of the iPhone 6 pair (either
//    photo's header fits both), a third with header-only damage (the
//    splice), a third with the end cut off and junk appended (one fragment,
//    re-encoded), a third with the first 153,605 bytes encrypted in place
//    (nothing to recover: every candidate after the damage is judged),
//    interleaved in input order; fast mode, as the panel runs it. "ours" is
//    the batch on one job per core, the "peer" the same batch on one job;
//    the goal is a ratio of at most 1.5 / cores.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "harness.hpp"
#include "jpeg_repair/header.hpp"
#include "jpeg_repair/batch.hpp"
#include "jpeg_repair/parallel_batch.hpp"
#include "jpeg_repair/types.hpp"

namespace {
using namespace jpeg_repair;
namespace fs = std::filesystem;

constexpr int FILES_PER_KIND = 20;

void overwrite_random(Bytes& data, std::size_t begin, std::size_t end, std::mt19937_64& rng) {
  for (std::size_t i = begin; i < end && i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(rng() >> 56);
}

struct Batch {
  fs::path dir;
  Bytes header;
  std::vector<fs::path> inputs;
  int runs = 0;

  explicit Batch(const std::string& photos) {
    std::string pattern = (fs::temp_directory_path() / "korvel-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    const std::string names[2] = {photos + "/iphone6_hdr_off.jpg", photos + "/iphone6_hdr_on.jpg"};
    header = load_reference_header(names[0]);
    const std::size_t sos_end = header.size();
    std::mt19937_64 rng(18);
    for (int n = 0; n < FILES_PER_KIND; ++n) {
      for (int kind = 0; kind < 3; ++kind) {
        const auto original = korvel_bench::load(names[n % 2]);
        Bytes data(original.begin(), original.end());
        overwrite_random(data, 0, sos_end * 2 / 3, rng);
        if (kind == 1) {
          data.resize(data.size() - 2);
          data.resize(data.size() + 5000);
          overwrite_random(data, data.size() - 5000, data.size(), rng);
        } else if (kind == 2) {
          overwrite_random(data, 0, 153605, rng);
          data.resize(data.size() + 334);
          overwrite_random(data, data.size() - 334, data.size(), rng);
        }
        const std::string stem = "IMG_" + std::to_string(n * 3 + kind);
        inputs.push_back(dir / (stem + ".JPG.locked"));
        write_file_atomic(inputs.back(), data);
      }
    }
  }
  ~Batch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Each run writes into a fresh folder, so that no name is taken.
  void run(unsigned jobs) {
    const fs::path out = dir / ("out-" + std::to_string(runs++));
    const BatchResults results = batch_repair_multi_fragment(
        header, inputs, out, DEFAULT_MIN_CLEAN_RUN, {}, {}, {}, /*skip_full_search=*/true, true, false, {},
        BatchParallelism{jobs, 0});
    if (results.size() != inputs.size()) std::abort();
    std::error_code ec;
    fs::remove_all(out, ec);
  }
};

korvel_bench::Prepared batch_throughput(const korvel_bench::Options&) {
  auto batch = std::make_shared<Batch>(std::string(KORVEL_TESTDATA_DIR) + "/photos");
  std::fprintf(stderr, "batch_throughput: %u cores\n", default_jobs());
  return korvel_bench::Prepared{[batch] { batch->run(default_jobs()); },
                                [batch] { batch->run(1); }};
}

}  // namespace

KORVEL_SCENARIO("batch_throughput", batch_throughput);
