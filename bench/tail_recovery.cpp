// Benchmarks of tail recovery against one complete decode of the intact
// photo: the benchmark photos with their first 153,605 bytes encrypted in
// place and 334 bytes appended, recovered from the data after the damage
// into a new file (resync search, coefficient decode, colour estimate when
// there are no restart markers, coefficient encode, safe write); and the
// photo without restart markers with 4,096 bytes encrypted at the start of
// every 65,536 (every stretch resynchronised, placed and given its levels).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "harness.hpp"
#include "jpeg_repair/header.hpp"
#include "jpeg_repair/strategies.hpp"

namespace {
using namespace jpeg_repair;

struct Encrypted {
  std::vector<unsigned char> original;
  Bytes header;
  std::filesystem::path folder;
  std::filesystem::path input;
  std::filesystem::path output;

  // Either the first `prefix` bytes, or (`every` > 0) `prefix` bytes at the
  // start of every `every` bytes.
  Encrypted(const std::string& photo, std::size_t prefix, std::size_t every)
      : original(korvel_bench::load(photo)) {
    header = detail::extract_reference_header(ByteView(original.data(), original.size()));
    Bytes damaged(original.begin(), original.end());
    std::uint64_t state = 0x2545F4914F6CDD1Dull;
    const auto next = [&state] {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      return static_cast<std::uint8_t>(state >> 56);
    };
    for (std::size_t at = 0; at < damaged.size(); at += every > 0 ? every : damaged.size()) {
      for (std::size_t i = at; i < damaged.size() && i < at + prefix; ++i) damaged[i] = next();
    }
    if (every == 0) {
      for (int i = 0; i < 334; ++i) damaged.push_back(next());
    }
    folder = std::filesystem::temp_directory_path() /
             ("korvel-bench-tail-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    input = folder / "damaged.jpg";
    output = folder / "recovered.jpg";
    write_file_atomic(input, damaged);
  }
  ~Encrypted() {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
};

korvel_bench::Prepared prepare(const std::string& photo, std::size_t prefix = 153605,
                               std::size_t every = 0) {
  auto data = std::make_shared<Encrypted>(photo, prefix, every);
  return korvel_bench::Prepared{
      [data] {
        const RepairResult result = recover_tail(data->header, data->input, data->output);
        if (!result.repaired) std::abort();
      },
      [data] { korvel_bench::peer_decode_rgb(data->original); }};
}

korvel_bench::Prepared without_restarts(const korvel_bench::Options& opt) {
  return prepare(opt.photo);
}
korvel_bench::Prepared with_restarts(const korvel_bench::Options& opt) {
  return prepare(opt.restart_photo);
}
korvel_bench::Prepared intermittent(const korvel_bench::Options& opt) {
  return prepare(opt.photo, 4096, 65536);
}

}  // namespace

KORVEL_SCENARIO("tail_recovery", without_restarts);
KORVEL_SCENARIO("tail_recovery_restart", with_restarts);
KORVEL_SCENARIO("intermittent", intermittent);
