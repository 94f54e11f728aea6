// Benchmark of a whole batch on every core against the same batch on one:
//  - batch_throughput: 60 damaged copies of the iPhone 6 pair (either
//    photo's header fits both), a third with header-only damage (the
//    splice), a third with the end cut off and junk appended (one fragment,
//    re-encoded), a third with the first 153,605 bytes encrypted in place
//    (nothing to recover: every candidate after the damage is judged),
//    interleaved in input order; fast mode, as the panel runs it. "ours" is
//    the batch on one job per core, the "peer" the same batch on one job;
//    the goal is a ratio of at most 1.5 / cores.
// On a shared machine the scheduler shares the cores out among the
// sessions that want them, so the batch on every core may get far fewer
// than it asks for; the scenario says how many each run kept busy on
// average (its processor time over its wall time).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

double cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Batch {
  fs::path dir;
  Bytes header;
  std::vector<fs::path> inputs;
  int runs = 0;
  std::vector<double> busy_all, busy_one;  // cores kept busy, per run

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
    std::fprintf(stderr, "batch_throughput: cores kept busy (median): %.1f on %u jobs, %.1f on one\n",
                 median(busy_all), default_jobs(), median(busy_one));
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Each run writes into a fresh folder, so that no name is taken.
  void run(unsigned jobs, std::vector<double>& busy) {
    const double cpu_before = cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    const fs::path out = dir / ("out-" + std::to_string(runs++));
    const BatchResults results = batch_repair_multi_fragment(
        header, inputs, out, DEFAULT_MIN_CLEAN_RUN, {}, {}, {}, /*skip_full_search=*/true, true, false, {},
        BatchParallelism{jobs, 0});
    if (results.size() != inputs.size()) std::abort();
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    busy.push_back((cpu_ms() - cpu_before) / std::max(wall, 1.0));
    std::error_code ec;
    fs::remove_all(out, ec);
  }
};

korvel_bench::Prepared batch_throughput(const korvel_bench::Options&) {
  auto batch = std::make_shared<Batch>(std::string(KORVEL_TESTDATA_DIR) + "/photos");
  std::fprintf(stderr, "batch_throughput: %u cores\n", default_jobs());
  return korvel_bench::Prepared{[batch] { batch->run(default_jobs(), batch->busy_all); },
                                [batch] { batch->run(1, batch->busy_one); }};
}

}  // namespace

KORVEL_SCENARIO("batch_throughput", batch_throughput);
