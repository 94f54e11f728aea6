// Batches of real damaged photos on eight jobs against the same batches on
// one: the same results and notes, the same log lines in the same order,
// the same progress and result reports and the same output files, byte for
// byte, in fast and in full mode and for the RAW batch, run several times
// so that a race has its chances.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jpeg_repair/batch.hpp"
#include "jpeg_repair/header.hpp"
#include "jpeg_repair/parallel_batch.hpp"
#include "jpeg_repair/strategies.hpp"
#include "support/batch_runs.hpp"
#include "support/fixtures.hpp"
#include "support/synthetic_jpeg.hpp"

namespace {
using namespace jpeg_repair;
namespace fs = std::filesystem;
using korvel_test::ObservedBatch;
using korvel_test::TempDir;

constexpr int REPEATS = 3;

// One camera's photos (either header fits both) damaged the ways a folder
// after an attack holds them, the slowest first so that later files finish
// before it: nothing to recover, the remembered shift, another shift, a
// name clash, the same file twice, a fragment, a folder where a file should
// be, a photo of another camera.
struct JpegFolder {
  TempDir dir;
  Bytes header = korvel_test::own_header("canon_sx60hs_hdr_off.jpg");
  std::vector<fs::path> inputs;

  JpegFolder() {
    const Bytes off = korvel_test::read_photo("canon_sx60hs_hdr_off.jpg");
    const Bytes on = korvel_test::read_photo("canon_sx60hs_hdr_on.jpg");
    const std::size_t cut = header.size() * 2 / 3;
    add("IMG_0001.JPG.locked", korvel_test::encrypt_in_place(off, 11));
    add("IMG_0002.JPG.locked", korvel_test::header_damaged("canon_sx60hs_hdr_off.jpg", 12));
    add("IMG_0003.JPG.locked", korvel_test::header_damaged("canon_sx60hs_hdr_on.jpg", 13));
    add("IMG_0004.JPG.locked", korvel_test::header_damaged("canon_sx60hs_hdr_off.jpg", 14));
    add("IMG_0002.jpg.enc", korvel_test::header_damaged("canon_sx60hs_hdr_on.jpg", 15));
    add("IMG_0005.JPG.locked", korvel_test::replace_prefix(off, cut, cut + 100, 16));
    inputs.push_back(inputs[3]);
    Bytes cut_off = korvel_test::header_damaged("canon_sx60hs_hdr_on.jpg", 17);
    cut_off.resize(cut_off.size() - 2);
    const Bytes junk = korvel_test::random_bytes(5000, 18);
    cut_off.insert(cut_off.end(), junk.begin(), junk.end());
    add("IMG_0006.JPG.locked", cut_off);
    fs::create_directory(dir / "IMG_0007.JPG");
    inputs.push_back(dir / "IMG_0007.JPG");
    add("hopper.jpg.locked", korvel_test::header_damaged("hopper_gray.jpg", 19));
  }
  void add(const std::string& name, const Bytes& data) {
    inputs.push_back(dir / name);
    korvel_test::write_bytes(inputs.back(), data);
  }
  ObservedBatch run(bool full, unsigned jobs, const std::string& out_name) {
    ObservedBatch r;
    const fs::path out = dir / out_name;
    r.results = batch_repair_multi_fragment(header, inputs, out, DEFAULT_MIN_CLEAN_RUN, r.progress_fn(), {},
                                            r.log(), /*skip_full_search=*/!full, true, false, r.result_fn(),
                                            BatchParallelism{jobs, 0});
    r.folder = korvel_test::folder_contents(out);
    return r;
  }
};

TEST(ParallelRealBatch, MixedFolderOnEightJobsGivesWhatOneJobGives) {
  JpegFolder folder;
  for (const bool full : {false, true}) {
    const std::string mode = full ? "full" : "fast";
    const ObservedBatch one = folder.run(full, 1, mode + "-1");
    // The batch is worth comparing: repairs, a clash and failures are in it.
    std::size_t repaired = 0;
    for (const auto& [path, r] : one.results) repaired += r.repaired;
    EXPECT_GE(repaired, 5u) << mode;
    EXPECT_LT(repaired, one.results.size()) << mode;
    EXPECT_TRUE(one.folder.count("IMG_0002 (2).jpg")) << mode;
    for (int n = 0; n < REPEATS; ++n) {
      const std::string label = mode + " run " + std::to_string(n);
      korvel_test::expect_same_batch(folder.run(full, 8, mode + "-8-" + std::to_string(n)), one, label);
    }
  }
}

// RAW files whose preview is a real photo: damaged previews of one camera
// (the remembered shift, then another that replaces it and is replaced in
// turn), intact previews that never touch it, files with no preview.
TEST(ParallelRealBatch, RawBatchOnEightJobsGivesWhatOneJobGives) {
  TempDir dir;
  const Bytes thumbnail = korvel_test::encode_test_photo(80, 60, 9, 75);
  const std::string camera_photo = "pentax_istdl_imgp6666.jpg";
  const Bytes header = korvel_test::own_header(camera_photo);
  const std::size_t hlen = header.size();
  std::vector<fs::path> inputs;
  auto add = [&](const std::string& name, const Bytes& data) {
    inputs.push_back(dir / name);
    korvel_test::write_bytes(inputs.back(), data);
  };
  for (int n = 0; n < 8; ++n) {
    // The intact previews are a photo without an EXIF thumbnail of its own
    // (whose EOI would end the preview's span early).
    const auto raw = korvel_test::make_raw_container(
        thumbnail, korvel_test::read_photo(n % 4 == 1 ? "hopper_gray.jpg" : camera_photo),
        {}, static_cast<std::uint32_t>(n + 1));
    const std::string name = "DSC0" + std::to_string(n) + ".ARW";
    switch (n % 4) {
      case 0: add(name, korvel_test::damage_preview_header(raw.bytes, raw.preview_start, hlen, 30 + n)); break;
      case 1: add(name, raw.bytes); break;
      case 2:
        add(name, korvel_test::damage_preview_header_resized(raw.bytes, raw.preview_start, hlen, 300,
                                                             static_cast<std::uint32_t>(40 + n)));
        break;
      default: add(name, korvel_test::marker_free_bytes(20000, static_cast<std::uint32_t>(n))); break;
    }
  }
  auto run = [&](unsigned jobs, const std::string& out_name) {
    ObservedBatch r;
    const fs::path out = dir / out_name;
    r.results = batch_repair_raw_containers(inputs, out, ByteView(header), r.progress_fn(), {}, r.log(),
                                            r.result_fn(), BatchParallelism{jobs, 0});
    r.folder = korvel_test::folder_contents(out);
    return r;
  };
  const ObservedBatch one = run(1, "one");
  std::size_t repaired = 0;
  for (const auto& [path, r] : one.results) repaired += r.repaired;
  EXPECT_EQ(repaired, 6u);
  for (int n = 0; n < REPEATS; ++n) {
    korvel_test::expect_same_batch(run(8, "eight-" + std::to_string(n)), one, "run " + std::to_string(n));
  }
}

// Many files at once would take many times one file's memory: with a budget
// of two files' estimates the run's peak stays near two files' peaks. The
// files have nothing to recover, the road with the largest peak per pixel.
TEST(ParallelRealBatch, FilesInFlightStayWithinTheMemoryBudget) {
  TempDir dir;
  const Bytes header = korvel_test::own_header("canon_sx60hs_hdr_off.jpg");
  const Bytes photo = korvel_test::read_photo("canon_sx60hs_hdr_off.jpg");
  std::vector<fs::path> inputs;
  for (int n = 0; n < 12; ++n) {
    inputs.push_back(dir / ("IMG_" + std::to_string(n) + ".JPG.locked"));
    korvel_test::write_bytes(inputs.back(), korvel_test::encrypt_in_place(photo, 80 + static_cast<std::uint64_t>(n)));
  }
  const std::uint64_t one = detail::file_repair_cost(inputs[0], 2048 * 1536);
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const BatchResults results = batch_repair_multi_fragment(header, inputs, dir / "out", DEFAULT_MIN_CLEAN_RUN, {},
                                                           {}, {}, true, true, false, {}, BatchParallelism{12, 2 * one});
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  ASSERT_EQ(results.size(), inputs.size());
  const std::uint64_t peak = static_cast<std::uint64_t>(after.ru_maxrss) * 1024;
  const std::uint64_t baseline = static_cast<std::uint64_t>(before.ru_maxrss) * 1024;
  EXPECT_LE(peak, baseline + 2 * one) << "peak " << peak / (1 << 20) << " MiB";
}

}  // namespace
