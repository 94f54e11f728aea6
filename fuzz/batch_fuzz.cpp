// Fuzz target for the batch drivers and the RAW batch: fuzzed data written
// as a file (in a folder of its own under /dev/shm, where writes cost no
// disk) and repaired by the fragment-fallback driver in fast mode, the
// partial-fallback driver and the RAW batch, with a fixed, genuine header,
// the file listed twice. Each must finish with one result per listing, the
// same for both, never change the input, and leave in its output folder
// exactly the copies it reports, under names that replaced nothing (a
// file placed there beforehand stays as it was) and no temporary file.
//
// Input: one byte of parameters (bits 0-1 the header), then the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "fuzz_support.hpp"
#include "reference_headers.hpp"
#include "jpeg_repair/batch.hpp"

namespace {
using namespace jpeg_repair;
namespace fs = std::filesystem;
using korvel_fuzz::require;

const fs::path& work_dir() {
  static const fs::path dir = [] {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path d = base / ("korvel-fuzz-batch-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

void check_batch(const BatchResults& results, const fs::path& input, const fs::path& out,
                 const Bytes& data) {
  require(results.size() == 2);
  require(results[0].second.notes == results[1].second.notes);
  require(results[0].second.output_path == results[1].second.output_path);
  require(read_file(input) == data);
  std::set<fs::path> reported;
  for (const auto& [path, r] : results) {
    require(r.repaired == r.output_path.has_value());
    if (r.output_path) reported.insert(*r.output_path);
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(out, ec)) {
    const fs::path p = entry.path();
    if (p.filename() == "keep.jpg") {
      require(read_file(p) == Bytes{0x4B});
      continue;
    }
    require(reported.count(p) == 1);  // nothing else, no temporary file
  }
  for (const fs::path& p : reported) require(fs::exists(p));
  fs::remove_all(out, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korvel_fuzz::init_reference_target([](int k, ByteView scan) {
    Bytes seed{static_cast<std::uint8_t>(k)};
    seed.insert(seed.end(), scan.begin(), scan.end());
    return std::vector<Bytes>{seed};
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Bytes& header = korvel_fuzz::reference_header_for(data[0]);
  const Bytes file(data + 1, data + size);
  const fs::path input = work_dir() / "keep.jpg.locked";
  write_file_atomic(input, file);
  const std::vector<fs::path> inputs{input, work_dir() / "." / "keep.jpg.locked"};
  const fs::path out = work_dir() / "out";
  // A photo already standing under the output name must survive.
  fs::create_directories(out);
  write_file_atomic(out / "keep.jpg", Bytes{0x4B});
  check_batch(batch_repair_multi_fragment(header, inputs, out, 256, {}, {}, {}, true), input, out, file);
  fs::create_directories(out);
  write_file_atomic(out / "keep.jpg", Bytes{0x4B});
  check_batch(batch_repair(header, inputs, out, {}, {}, {}, true, SearchRange{0, 64}, true), input, out, file);
  fs::create_directories(out);
  write_file_atomic(out / "keep.jpg", Bytes{0x4B});
  check_batch(batch_repair_raw_containers(inputs, out, std::optional<ByteView>(header)), input, out, file);
  return 0;
}
