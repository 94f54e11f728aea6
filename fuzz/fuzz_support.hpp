// Shared pieces of the libFuzzer targets: the abort that marks a broken
// invariant, the framing that cuts one fuzz input into a header and the
// scan data behind it, and the seed writer that turns the real test photos
// into inputs of that framing, so the fuzzer starts from genuine headers
// and genuine scan data instead of noise.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "jpeg_repair/header.hpp"
#include "jpeg_repair/types.hpp"

namespace korvel_fuzz {

using jpeg_repair::ByteView;
using jpeg_repair::Bytes;

// A broken invariant aborts, so libFuzzer keeps the input as a finding.
inline void require(bool condition) {
  if (!condition) std::abort();
}

// Framed input: one byte of flags, a 16-bit big-endian header length, the
// header bytes (cut short when the input is), then the scan data.
struct Framed {
  std::uint8_t flags = 0;
  ByteView header;
  ByteView tail;
};

inline Framed split_framed(const std::uint8_t* data, std::size_t size) {
  Framed f;
  if (size < 3) return f;
  f.flags = data[0];
  const std::size_t wanted = (std::size_t{data[1]} << 8) | data[2];
  const std::size_t header_size = wanted < size - 3 ? wanted : size - 3;
  f.header = ByteView(data + 3, header_size);
  f.tail = ByteView(data + 3 + header_size, size - 3 - header_size);
  return f;
}

inline Bytes frame(std::uint8_t flags, ByteView header, ByteView tail) {
  Bytes out{flags, static_cast<std::uint8_t>(header.size() >> 8),
            static_cast<std::uint8_t>(header.size() & 0xFF)};
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// The folder of real photos: KORVEL_TESTDATA_DIR when set, else the one
// the build was configured with.
inline std::filesystem::path testdata_dir() {
  if (const char* env = std::getenv("KORVEL_TESTDATA_DIR")) return env;
  return KORVEL_FUZZ_TESTDATA_DIR;
}

inline Bytes read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// With KORVEL_FUZZ_WRITE_SEEDS=<folder> in the environment a target writes
// its seed inputs there and exits instead of fuzzing; scripts/fuzz.sh does
// this once for every new corpus. `make` receives each real photo's bytes
// and returns the seeds cut from it.
inline void write_seeds_if_asked(const std::function<std::vector<Bytes>(const std::string& name, ByteView photo)>& make) {
  const char* out = std::getenv("KORVEL_FUZZ_WRITE_SEEDS");
  if (out == nullptr) return;
  const std::filesystem::path dir(out);
  std::filesystem::create_directories(dir);
  int written = 0;
  std::vector<std::filesystem::path> photos;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(testdata_dir() / "photos", ec))
    if (entry.path().extension() == ".jpg") photos.push_back(entry.path());
  for (const auto& path : photos) {
    const Bytes photo = read_whole(path);
    int k = 0;
    for (const Bytes& seed : make(path.stem().string(), photo)) {
      std::ofstream(dir / (path.stem().string() + "." + std::to_string(k++)), std::ios::binary)
          .write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
      ++written;
    }
  }
  std::fprintf(stderr, "wrote %d seeds to %s\n", written, out);
  std::exit(0);
}

// A real photo as the seeds cut it: its header (SOI through the first SOS)
// and at most `limit` bytes of the scan data behind it. Throws what
// extract_reference_header throws.
struct PhotoCut {
  Bytes header;
  ByteView scan;
};

inline PhotoCut cut_photo(ByteView photo, std::size_t limit) {
  PhotoCut cut{jpeg_repair::detail::extract_reference_header(photo), {}};
  cut.scan = photo.subspan(cut.header.size(), std::min<std::size_t>(photo.size() - cut.header.size(), limit));
  return cut;
}

// write_seeds_if_asked for targets whose inputs are framed: `make` receives
// each photo's header and its first `limit` bytes of scan data and adds
// seeds to `seeds`. A photo the header parsers refuse keeps the seeds made
// before the refusal.
inline void write_framed_seeds_if_asked(
    std::size_t limit, const std::function<void(const Bytes& header, ByteView scan, std::vector<Bytes>& seeds)>& make) {
  write_seeds_if_asked([&](const std::string&, ByteView photo) {
    std::vector<Bytes> seeds;
    try {
      const PhotoCut cut = cut_photo(photo, limit);
      make(cut.header, cut.scan, seeds);
    } catch (const std::exception&) {
    }
    return seeds;
  });
}

// The synthetic header's name for the sampling of a frame's first
// (luminance) component.
inline const char* sampling_name(const jpeg_repair::detail::FrameComponent& luma) {
  return luma.h == 2 && luma.v == 2 ? "4:2:0" : luma.h == 2 ? "4:2:2" : "4:4:4";
}

// A small deterministic generator for choices derived from an input.
struct Mix {
  std::uint64_t state;
  explicit Mix(ByteView bytes) : state(0xCBF29CE484222325ull) {
    for (const std::uint8_t b : bytes) state = (state ^ b) * 0x100000001B3ull;
  }
  std::uint64_t next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 17;
  }
  std::int64_t below(std::int64_t n) { return n <= 0 ? 0 : static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(n)); }
};

}  // namespace korvel_fuzz
