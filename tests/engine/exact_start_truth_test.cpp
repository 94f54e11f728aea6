// Truth tables of the exact start: every real test photo damaged in front of
// its scan in the three ways ransomware does (the header's first two thirds
// overwritten, every byte before the scan overwritten, a random prefix of
// another length in place of the header), repaired in fast and in full mode
// and compared with the intact photo: the scan data spliced byte for byte
// from the true start, and the same pixels; the shifts next to the
// true one; two copies that lost different numbers of bytes in one batch;
// starts inside the scan (the file's start encrypted in place) and a
// reference of another camera, which must never come back as a full repair.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "jpeg_repair/batch.hpp"
#include "jpeg_repair/codec.hpp"
#include "jpeg_repair/header.hpp"
#include "jpeg_repair/validation.hpp"
#include "support/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace kt = korvel_test;
using jpeg_repair::Bytes;
using jpeg_repair::RepairResult;

constexpr int SEEDS = 8;
constexpr std::size_t PREFIX = 5003;

struct Damaged {
  std::string name;
  Bytes data;
  std::int64_t shift;  // where the photo's scan now begins
};

// The three damages of one seed.
std::vector<Damaged> damages(const kt::PhotoFacts& facts, const Bytes& intact, std::uint64_t seed) {
  const auto sos_end = static_cast<std::size_t>(facts.sos_end);
  return {
      {"first two thirds of the header random", kt::overwrite_random(intact, 0, sos_end * 2 / 3, seed),
       facts.sos_end},
      {"every byte before the scan random", kt::overwrite_random(intact, 0, sos_end, seed), facts.sos_end},
      {"a 5,003-byte random prefix instead of the header", kt::replace_prefix(intact, sos_end, PREFIX, seed),
       static_cast<std::int64_t>(PREFIX)},
  };
}

bool full_repair_claimed(const RepairResult& r) {
  return r.repaired && !r.notes.empty() && r.notes.front().rfind("Repaired using a ", 0) == 0;
}

// The output holds the intact scan byte for byte from its first byte (after
// whichever header the repair wrote: the reference's, or the file's own
// rebuilt from what survived) and decodes to the intact photo's pixels.
bool is_the_intact_photo(const Bytes& output, const Bytes& intact, std::int64_t sos_end) {
  const auto scan = static_cast<std::size_t>(sos_end);
  if (output.size() < intact.size() - scan ||
      !std::equal(intact.begin() + static_cast<std::ptrdiff_t>(scan), intact.end(),
                  output.end() - static_cast<std::ptrdiff_t>(intact.size() - scan)))
    return false;
  const jpeg_repair::DecodeOutcome a = jpeg_repair::decode_jpeg(output, jpeg_repair::DecodeMode::strict);
  const jpeg_repair::DecodeOutcome b = jpeg_repair::decode_jpeg(intact, jpeg_repair::DecodeMode::strict);
  return a && b && a.image->width == b.image->width && a.image->height == b.image->height &&
         a.image->pixels == b.image->pixels;
}

RepairResult repair_one(const Bytes& header, const Bytes& data, bool fast, const kt::TempDir& dir,
                        const std::string& file) {
  const fs::path input = dir / file;
  kt::write_bytes(input, data);
  const auto results = jpeg_repair::batch_repair_multi_fragment(
      header, {input}, dir / (fast ? "fast" : "full"), jpeg_repair::DEFAULT_MIN_CLEAN_RUN, {}, {}, {},
      /*skip_full_search=*/fast);
  return results.at(0).second;
}

class EveryDamage : public ::testing::TestWithParam<std::string> {};

// The cases the start check cannot decide, each with the reason. They must
// end without a full repair (an honest failure); any other case must come
// back right.
struct Undecided {
  std::string photo;
  std::string damage;
  int seed;
  const char* why;
};
const std::vector<Undecided> UNDECIDED{
    {"hopper_gray.jpg", "every byte before the scan random", 6,
     "a start 7 bytes early falls into step after one block with a DC offset of 2 quantiser steps; "
     "in a 128 x 128 grey picture neither the seams of that block nor the clipping tell them apart"},
};

bool known_undecided(const std::string& photo, const std::string& damage, int seed) {
  return std::any_of(UNDECIDED.begin(), UNDECIDED.end(), [&](const Undecided& u) {
    return u.photo == photo && u.damage == damage && u.seed == seed;
  });
}

// Each photo with its own header: 8 seeds x 3 damages x 2 modes, each output
// the intact scan spliced at the true shift with the intact pixels. A full
// repair anywhere else is wrong; a case without one is an honest failure,
// allowed only for the cases listed above.
TEST_P(EveryDamage, RepairsByteForByteAtTheTrueShiftInFastAndFullMode) {
  const kt::PhotoFacts& facts = kt::photo(GetParam());
  const Bytes intact = kt::read_photo(facts.name);
  const Bytes header = kt::own_header(facts.name);
  kt::TempDir dir;
  std::map<std::string, int> right;
  int honest = 0;
  int wrong = 0;
  for (int seed = 1; seed <= SEEDS; ++seed) {
    for (const Damaged& d : damages(facts, intact, static_cast<std::uint64_t>(seed) * 7919)) {
      for (const bool fast : {true, false}) {
        const std::string label = facts.name + ", " + d.name + ", seed " + std::to_string(seed) +
                                  (fast ? ", fast" : ", full");
        const RepairResult r = repair_one(header, d.data, fast, dir, "damaged.jpg.locked");
        if (!full_repair_claimed(r)) {
          ++honest;
          EXPECT_TRUE(known_undecided(facts.name, d.name, seed))
              << "case: " << label << ": no full repair: " << (r.notes.empty() ? std::string("no note") : r.notes.front());
          continue;
        }
        if (r.shift_used == d.shift && is_the_intact_photo(jpeg_repair::read_file(*r.output_path), intact, facts.sos_end)) {
          ++right[fast ? "fast" : "full"];
        } else {
          ++wrong;
          ADD_FAILURE() << "case: " << label << ": a full repair at " << r.shift_used.value_or(-1)
                        << " that is not the intact photo (true shift " << d.shift << ")";
        }
      }
    }
  }
  std::cout << "[ report ] " << facts.name << ": fast " << right["fast"] << "/" << 3 * SEEDS << ", full "
            << right["full"] << "/" << 3 * SEEDS << " right (true shift, intact scan and pixels), " << honest
            << " honest failures, " << wrong << " wrong\n";
}

// The header's end random as well (nothing of it survives in front of the
// scan): of the shifts T-8 ... T+8 only T itself is accepted.
TEST_P(EveryDamage, OfTheShiftsAroundTheTrueOneOnlyItIsAccepted) {
  const kt::PhotoFacts& facts = kt::photo(GetParam());
  const Bytes header = kt::own_header(facts.name);
  const Bytes data =
      kt::overwrite_random(kt::read_photo(facts.name), 0, static_cast<std::size_t>(facts.sos_end), 5);
  std::vector<int> accepted;
  for (int d = -8; d <= 8; ++d)
    if (jpeg_repair::detail::shift_is_valid(header, data, facts.sos_end + d)) accepted.push_back(d);
  EXPECT_EQ(accepted, std::vector<int>{0}) << "case: " << facts.name;
  std::cout << "[ report ] " << facts.name << ": of T-8 ... T+8 accepted:";
  for (const int d : accepted) std::cout << " T" << (d < 0 ? "" : "+") << d;
  std::cout << "\n";
}

std::vector<std::string> photo_names() {
  std::vector<std::string> names;
  for (const auto& p : kt::all_photos()) names.push_back(p.name);
  return names;
}

INSTANTIATE_TEST_SUITE_P(RealPhotos, EveryDamage, ::testing::ValuesIn(photo_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param.substr(0, info.param.find('.'));
                         });

// Two copies of one photo with the header's first two thirds random, the
// second one byte shorter: the shift remembered from the first is one byte
// off for the second, and must not pass for it.
TEST(ExactStartBatch, TheSecondCopyIsRepairedAtItsOwnShift) {
  const kt::PhotoFacts& facts = kt::photo("nikon_e950_444.jpg");
  const Bytes intact = kt::read_photo(facts.name);
  const Bytes header = kt::own_header(facts.name);
  const Bytes first = kt::header_damaged(facts.name, 3);
  const Bytes second(first.begin() + 1, first.end());
  kt::TempDir dir;
  const std::vector<fs::path> inputs{dir / "a.jpg.locked", dir / "b.jpg.locked"};
  kt::write_bytes(inputs[0], first);
  kt::write_bytes(inputs[1], second);
  for (const bool fast : {false, true}) {
    const auto results = jpeg_repair::batch_repair_multi_fragment(
        header, inputs, dir / (fast ? "fast" : "full"), jpeg_repair::DEFAULT_MIN_CLEAN_RUN, {}, {}, {}, fast);
    ASSERT_EQ(results.size(), 2u);
    const std::int64_t shifts[] = {facts.sos_end, facts.sos_end - 1};
    for (std::size_t i = 0; i < 2; ++i) {
      const RepairResult& r = results[i].second;
      ASSERT_TRUE(full_repair_claimed(r)) << "case: copy " << i << (fast ? ", fast" : ", full");
      EXPECT_EQ(r.shift_used, shifts[i]) << "case: copy " << i << (fast ? ", fast" : ", full");
      EXPECT_TRUE(is_the_intact_photo(jpeg_repair::read_file(*r.output_path), intact, facts.sos_end))
          << "case: copy " << i << (fast ? ", fast" : ", full");
    }
  }
}

// The start of the file encrypted in place (the commonest photo
// ransomware), in full mode with the height sweep: every start after the
// damage lies inside the scan, and some fit a shorter frame exactly. None may
// come back as a full repair; tail recovery or an honest failure ends them.
class InsideTheScan : public ::testing::TestWithParam<std::string> {};

TEST_P(InsideTheScan, EncryptedStartsNeverComeBackAsAFullRepair) {
  const kt::PhotoFacts& facts = kt::photo(GetParam());
  const Bytes intact = kt::read_photo(facts.name);
  const Bytes header = kt::own_header(facts.name);
  int full_repairs = 0;
  int cases = 0;
  for (const std::size_t encrypted : {std::size_t{153605}, std::size_t{65536}}) {
    if (encrypted + 20000 >= intact.size()) continue;
    kt::TempDir dir;
    const std::string label = facts.name + ", first " + std::to_string(encrypted) + " bytes encrypted";
    const RepairResult r =
        repair_one(header, kt::encrypt_in_place(intact, 9, encrypted), false, dir, "photo.jpg.locked");
    ++cases;
    if (full_repair_claimed(r)) ++full_repairs;
    EXPECT_FALSE(full_repair_claimed(r)) << "case: " << label << ": " << r.notes.front();
  }
  std::cout << "[ report ] " << facts.name << ", start encrypted in place, full mode: " << full_repairs << " of "
            << cases << " claimed a full repair\n";
}

INSTANTIATE_TEST_SUITE_P(RealPhotos, InsideTheScan, ::testing::ValuesIn(photo_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param.substr(0, info.param.find('.'));
                         });

// The header of a 2048 x 1536 camera on photos of other sizes. With every
// byte before the scan random only that header is there, and no start of
// the scan is a full repair with it. With the header's first two thirds
// random the photo's own segments survive, and a full repair the photo's
// own header makes of them must be the photo.
TEST(AnotherCamerasHeader, NeverGivesAFullRepairOfAnotherPicture) {
  const Bytes header = kt::own_header("canon_sx60hs_hdr_off.jpg");
  for (const std::string name : {"sony_slta57_dsc8833_padded.jpg", "nikon_e5700_444.jpg",
                                 "pentax_istdl_imgp6666.jpg", "iphonexr_img3580.jpg"}) {
    const kt::PhotoFacts& facts = kt::photo(name);
    const Bytes intact = kt::read_photo(name);
    const auto sos_end = static_cast<std::size_t>(facts.sos_end);
    for (const bool fast : {false, true}) {
      const std::string mode = fast ? ", fast" : ", full";
      kt::TempDir dir;
      const RepairResult whole =
          repair_one(header, kt::overwrite_random(intact, 0, sos_end, 4), fast, dir, "whole.jpg.locked");
      EXPECT_FALSE(full_repair_claimed(whole))
          << "case: " << name << ", every byte before the scan random" << mode << ": " << whole.notes.front();
      const RepairResult part =
          repair_one(header, kt::overwrite_random(intact, 0, sos_end * 2 / 3, 4), fast, dir, "part.jpg.locked");
      if (full_repair_claimed(part)) {
        EXPECT_EQ(part.shift_used, facts.sos_end) << "case: " << name << ", two thirds random" << mode;
        EXPECT_TRUE(is_the_intact_photo(jpeg_repair::read_file(*part.output_path), intact, facts.sos_end))
            << "case: " << name << ", two thirds random" << mode << ": " << part.notes.front();
      }
    }
  }
}

}  // namespace
