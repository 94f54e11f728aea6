// Test fixtures: facts about the real photos and deterministic damage.
#include "support/fixtures.hpp"

#include "jpeg_repair/header.hpp"
#include "support/synthetic_jpeg.hpp"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

namespace korvel_test {
namespace fs = std::filesystem;

// Locates the test photos, records their facts and turns them into damaged byte buffers, with a
// scratch folder, a picture comparison and file helpers beside them. Names resolve through the
// testdata folder, and the damage helpers that take a photo name read its header length from the
// facts table to decide how far the damage reaches. Most damage is built on the seeded noise of
// random_bytes, so the same input and seed give the same buffer on each run. The damage helpers
// work on copies in memory; writing to disk is a separate step.
fs::path testdata_dir() {
  // The environment variable, read on each call, wins over the folder compiled in.
  if (const char* env = std::getenv("KORVEL_TESTDATA_DIR")) return env;
  return KORVEL_TESTDATA_DIR;
}

fs::path photo_path(const std::string& name) { return testdata_dir() / "photos" / name; }
fs::path raw_path(const std::string& name) { return testdata_dir() / "raw" / name; }
Bytes read_photo(const std::string& name) { return jpeg_repair::read_file(photo_path(name)); }

const std::vector<PhotoFacts>& all_photos() {
  // Built once, on the first call, so references handed out by photo() stay valid for the rest of
  // the run. Entries are filled by position and must follow the field order of PhotoFacts.
  static const std::vector<PhotoFacts> photos{
      {"iphone6_hdr_off.jpg", 1957448, 3264, 2448, 3, "4:2:0", false, 204, 21075, 0},
      {"iphone6_hdr_on.jpg", 1976579, 3264, 2448, 3, "4:2:0", false, 204, 21075, 0},
      {"canon_sx60hs_hdr_off.jpg", 784371, 2048, 1536, 3, "4:2:2", false, 0, 21514, 0},
      {"canon_sx60hs_hdr_on.jpg", 722875, 2048, 1536, 3, "4:2:2", false, 0, 21182, 0},
      {"pentax_istdl_imgp6666.jpg", 551203, 1536, 1024, 3, "4:2:2", false, 4, 62255, 0},
      {"pentax_istdl_imgp6674.jpg", 552536, 1536, 1024, 3, "4:2:2", false, 4, 62239, 0},
      {"iphonexr_img3580.jpg", 1927757, 4032, 3024, 3, "4:2:0", false, 252, 10860, 0},
      {"sony_slta57_dsc8833_padded.jpg", 589824, 2448, 1624, 3, "4:2:2", false, 0, 44619, 16757},
      {"nikon_e950_444.jpg", 164151, 800, 600, 3, "4:4:4", false, 100, 12786, 0},
      {"nikon_e5700_444.jpg", 2046784, 1920, 2560, 3, "4:4:4", false, 0, 42402, 0},
      {"panasonic_lc70_progressive.jpg", 856658, 1280, 960, 3, "4:4:4", true, 0, 23964, 0},
      {"hopper_gray.jpg", 5353, 128, 128, 1, "grey", false, 0, 248, 0},
  };
  return photos;
}

const PhotoFacts& photo(const std::string& name) {
  for (const auto& p : all_photos())
    if (p.name == name) return p;
  throw std::invalid_argument("unknown test photo " + name);
}

const std::vector<PhotoPair>& same_camera_pairs() {
  // A pair need not have headers of equal length: the two Canon ones end at 21514 and 21182.
  static const std::vector<PhotoPair> pairs{
      {"iphone6_hdr_off.jpg", "iphone6_hdr_on.jpg"},
      {"canon_sx60hs_hdr_off.jpg", "canon_sx60hs_hdr_on.jpg"},
      {"pentax_istdl_imgp6666.jpg", "pentax_istdl_imgp6674.jpg"},
  };
  return pairs;
}

Bytes random_bytes(std::size_t count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(count);
  // One draw per byte, keeping its top 8 bits. The standard fixes this generator's output, so a
  // seed means the same noise on every platform, and a longer run starts with the bytes of a
  // shorter one.
  for (auto& b : out) b = static_cast<std::uint8_t>(rng() >> 56);
  return out;
}

Bytes overwrite_random(const Bytes& data, std::size_t begin, std::size_t end, std::uint64_t seed) {
  Bytes out = data;
  // A range reaching past the data is cut to it, so the size never changes; an empty or inverted
  // range returns a plain copy.
  end = std::min(end, out.size());
  if (begin >= end) return out;
  const Bytes noise = random_bytes(end - begin, seed);
  std::copy(noise.begin(), noise.end(), out.begin() + static_cast<std::ptrdiff_t>(begin));
  return out;
}

Bytes own_header(const std::string& name) { return jpeg_repair::load_reference_header(photo_path(name)); }

Bytes header_damaged(const std::string& name, std::uint64_t seed) {
  // For iphone6_hdr_off.jpg the header is 21075 bytes, so bytes 0 to 14049 become noise and the
  // rest stays.
  return overwrite_random(read_photo(name), 0, static_cast<std::size_t>(photo(name).sos_end * 2 / 3), seed);
}

Bytes without_own_huffman_tables(const Bytes& data, std::size_t from, std::size_t to) {
  Bytes out = data;
  // Searches for the byte pair instead of walking segments, since the lengths in a damaged header
  // can't be followed. Both bytes of a pair must lie inside the range.
  for (std::size_t p = from; p + 1 < std::min(to, out.size()); ++p)
    if (out[p] == 0xFF && out[p + 1] == 0xC4) out[p] = 0x00;
  return out;
}

Bytes header_damaged_needing_reference(const std::string& name, std::uint64_t seed) {
  // The noise goes in first, so a table marker it happens to form is cleared too. Stopping at
  // sos_end leaves the scan data alone.
  return without_own_huffman_tables(header_damaged(name, seed), 0, static_cast<std::size_t>(photo(name).sos_end));
}

Bytes zero_fill(const Bytes& data, std::size_t begin, std::size_t end) {
  Bytes out = data;
  end = std::min(end, out.size());
  for (std::size_t i = begin; i < end; ++i) out[i] = 0;
  return out;
}

Bytes replace_prefix(const Bytes& data, std::size_t cut, std::size_t new_length, std::uint64_t seed) {
  // What follows the cut moves by new_length - cut: with a cut of 4 and 6 new bytes, it starts 2
  // bytes later.
  cut = std::min(cut, data.size());
  Bytes out = random_bytes(new_length, seed);
  out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(cut), data.end());
  return out;
}

Bytes encrypt_in_place(const Bytes& data, std::uint64_t seed, std::size_t encrypted,
                       std::size_t appended) {
  Bytes out = overwrite_random(data, 0, encrypted, seed);
  // A changed seed keeps the tail from repeating the noise at the start of the file.
  const Bytes tail = random_bytes(appended, seed ^ 0x9E3779B97F4A7C15ull);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

Bytes damage_preview_header(const Bytes& file, std::size_t preview_start, std::size_t header_length,
                            std::uint64_t seed) {
  Bytes out = overwrite_random(file, preview_start + 2, preview_start + header_length * 2 / 3, seed);
  for (std::size_t i = preview_start + 2; i + 1 < preview_start + header_length * 2 / 3; ++i) {
    // The new second byte is not 0xFF, so it can't begin another pair.
    if (out[i] == 0xFF && (out[i + 1] == 0xD8 || out[i + 1] == 0xD9)) out[i + 1] = 0x01;
  }
  return out;
}

Bytes damage_preview_header_resized(const Bytes& file, std::size_t preview_start,
                                    std::size_t header_length, std::size_t noise_length,
                                    std::uint32_t seed) {
  Bytes out(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(preview_start + 2));
  const Bytes noise = marker_free_bytes(noise_length, seed);
  out.insert(out.end(), noise.begin(), noise.end());
  // With a header of 600 bytes, 398 are dropped (offsets 2 to 399); 500 bytes of noise would move
  // everything after them 102 bytes on.
  out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(preview_start + header_length * 2 / 3),
             file.end());
  return out;
}

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, which then holds
  // the folder's real name.
  std::string pattern = (fs::temp_directory_path() / "korvel-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make read-only folders made by fault tests removable again.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Runs before the iterator advances, because advancing is what opens this folder; deleting its
    // entries later needs write access as well.
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

double psnr(const jpeg_repair::Image& a, const jpeg_repair::Image& b) {
  // Also keeps the mean below from dividing by zero.
  if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) return 0.0;
  double sum = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) {
    const double d = double(a.pixels[i]) - double(b.pixels[i]);
    sum += d * d;
  }
  if (sum == 0) return INFINITY;
  // If every sample is off by 1, the mean squared error is 1 and the result about 48.13 dB.
  return 10.0 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(a.pixels.size())));
}

void write_bytes(const fs::path& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::uint64_t file_checksum(const fs::path& path) {
  const Bytes data = jpeg_repair::read_file(path);
  std::uint64_t h = 1469598103934665603ull;
  for (std::uint8_t b : data) {
    // Mixing the byte in before multiplying is the FNV-1a order; the unsigned product wraps at 64
    // bits.
    h ^= b;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace korvel_test
