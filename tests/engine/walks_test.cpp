// Entropy-data walks and excluded spans: the byte-stuffing walk to EOI and
// its clean-run measure (sequential and progressive), marker spans,
// degenerate zero-fill gaps, and the binary-search span lookups the
// searches use, on hand-made buffers and on real, damaged photos.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <iostream>
#include <string>
#include <vector>

#include "jpeg_repair/header.hpp"
#include "jpeg_repair/validation.hpp"
#include "support/fixtures.hpp"

namespace {
using namespace jpeg_repair;
using namespace jpeg_repair::detail;
using korvel_test::all_photos;
using korvel_test::read_photo;

// Builds a buffer from pieces: explicit bytes, or runs of one value.
struct Piece {
  Bytes bytes;
  // The values are taken as int so that tables can mix literals and computed values without
  // narrowing errors inside braces; the cast keeps the low eight bits.
  Piece(std::initializer_list<int> values) {
    for (int v : values) bytes.push_back(static_cast<std::uint8_t>(v));
  }
  static Piece run(std::size_t count, int value) {
    // Piece has no default constructor, so the empty braces call the list constructor with no
    // values and give an empty piece to fill.
    Piece p{};
    p.bytes.assign(count, static_cast<std::uint8_t>(value));
    return p;
  }
};
// Pieces are joined without anything between them, so the offsets expected in the tables count
// straight through all pieces of a buffer.
Bytes make(std::initializer_list<Piece> pieces) {
  Bytes out;
  for (const auto& p : pieces) out.insert(out.end(), p.bytes.begin(), p.bytes.end());
  return out;
}
// Offsets, limits and run lengths are signed in the tested functions, so sizes are converted once
// here instead of mixing signed and unsigned values.
std::int64_t size_of(const Bytes& b) { return static_cast<std::int64_t>(b.size()); }

// ---- Walks -------------------------------------------------------------------

struct WalkCase {
  std::string name;
  Bytes buffer;
  std::int64_t start;
  // The number of bytes allowed after the EOI when they are not all zero.
  std::int64_t slack;
  bool clean;
  // Counts the bytes from start up to the 0xFF of the marker that stops the walk, so the EOI
  // itself is not included.
  std::int64_t run;  // -1: n - start
  bool run_ends_at_eoi;
};

// Checks the three walk functions against one case and against each other: the yes-or-no answer,
// the run with its end flag, and the bare run length. Each is asked once without a list of 0xFF
// positions and once with one built beforehand, because the list may change the speed but not the
// answer.
void check_walk(const WalkCase& c, WalkMode mode, const char* mode_name) {
  const std::int64_t n = size_of(c.buffer);
  const std::int64_t expected_run = c.run < 0 ? n - c.start : c.run;
  const FfPositions ff = find_ff_positions(c.buffer);
  // The cast gives both elements the same pointer type, without which the braced list has no type
  // that the loop could deduce.
  for (const FfPositions* list : {static_cast<const FfPositions*>(nullptr), &ff}) {
    const char* how = list ? "given list" : "own list";
    EXPECT_EQ(scan_ends_cleanly(c.buffer, c.start, c.slack, list, mode), c.clean)
        << "case: " << c.name << " (" << mode_name << ", " << how << ")";
    const CleanRun run = scan_clean_run(c.buffer, c.start, list, mode);
    EXPECT_EQ(run.length, expected_run) << "case: " << c.name << " (" << mode_name << ", " << how << ")";
    EXPECT_EQ(run.ends_at_eoi, c.run_ends_at_eoi)
        << "case: " << c.name << " (" << mode_name << ", " << how << ")";
    EXPECT_EQ(scan_clean_run_length(c.buffer, c.start, list, mode), expected_run)
        << "case: " << c.name << " (" << mode_name << ", " << how << ")";
  }
}

// Cases without any segment that a progressive walk steps over: both modes
// must agree on them.
TEST(Walk, ByteStuffingCasesInBothModes) {
  const std::int64_t slack = DEFAULT_MAX_TRAILING_SLACK;
  // Trailing bytes are judged as a whole. Zeros pass in any number, even with slack 0, but a
  // single other byte makes all of them count, so 1024 bytes pass and 1025 fail. In the stuffing
  // case the EOI begins at offset 10, which gives a run of 10 from offset 0 and 8 from offset 2. A
  // lone 0xFF at the very end has no second byte to make it a marker and counts as data.
  const std::vector<WalkCase> cases = {
      {"bare EOI", make({{0xFF, 0xD9}}), 0, slack, true, 0, true},
      {"EOI + 1024 bytes", make({{0xFF, 0xD9}, Piece::run(1024, 0x5A)}), 0, slack, true, 0, true},
      {"EOI + 1025 bytes", make({{0xFF, 0xD9}, Piece::run(1025, 0x5A)}), 0, slack, false, 0, true},
      {"EOI + 1025 bytes, first zero", make({{0xFF, 0xD9, 0x00}, Piece::run(1024, 0x5A)}), 0, slack,
       false, 0, true},
      {"EOI + 1025 bytes, last non-zero", make({{0xFF, 0xD9}, Piece::run(1024, 0), {0x01}}), 0, slack,
       false, 0, true},
      {"EOI + zero padding", make({{0xFF, 0xD9}, Piece::run(16757, 0)}), 0, slack, true, 0, true},
      {"EOI + zero padding, slack 0", make({{0xFF, 0xD9}, Piece::run(3000, 0)}), 0, 0, true, 0, true},
      {"EOI + zero padding then an 0xFF", make({{0xFF, 0xD9}, Piece::run(3000, 0), {0xFF}}), 0, slack,
       false, 0, true},
      {"EOI + 2 bytes, slack 1", make({{0xFF, 0xD9, 0x01, 0x02}}), 0, 1, false, 0, true},
      {"stuffing and restarts", make({{0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD3, 0x77, 0xFF, 0xD7, 0x00, 0xFF, 0xD9}}),
       0, slack, true, 10, true},
      {"stuffing and restarts from 2", make({{0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD3, 0x77, 0xFF, 0xD7, 0x00, 0xFF, 0xD9}}),
       2, slack, true, 8, true},
      {"restarts out of order", make({{0xFF, 0xD7, 0xFF, 0xD0, 0xFF, 0xD7, 0xFF, 0xD9}}), 0, slack, true, 6, true},
      {"fill bytes before EOI", make({{0x10, 0x20, 0xFF, 0xFF, 0xD9}}), 0, slack, false, 2, false},
      {"SOI before EOI", make({{0x10, 0xFF, 0x00, 0x20, 0xFF, 0xD8, 0xFF, 0xD9}}), 0, slack, false, 4, false},
      {"SOF0 before EOI", make({{0x10, 0xFF, 0xC0, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xD9}}), 0, slack, false, 1, false},
      {"APP1 before EOI", make({{0xFF, 0xE1, 0x00, 0x02, 0xFF, 0xD9}}), 0, slack, false, 0, false},
      {"TEM before EOI", make({{0x33, 0xFF, 0x01, 0xFF, 0xD9}}), 0, slack, false, 1, false},
      {"lone 0xFF as last byte", make({{0x10, 0xFF, 0x00, 0x20, 0xFF}}), 0, slack, false, -1, false},
      {"lone 0xFF as last byte from 4", make({{0x10, 0xFF, 0x00, 0x20, 0xFF}}), 4, slack, false, 1, false},
      {"no 0xFF after start", make({{0xFF, 0xD9, 0x10, 0x20, 0x30}}), 2, slack, false, -1, false},
      {"no 0xFF at all", make({Piece::run(5000, 0)}), 0, slack, false, -1, false},
      {"start at the end", make({{0x10, 0xFF, 0xD9}}), 3, slack, false, 0, false},
      {"start on the second byte of SOI", make({{0xFF, 0xD8, 0x10, 0xFF, 0xD9}}), 1, slack, true, 2, true},
      {"start on an 0xFF", make({{0x00, 0xFF, 0xD8, 0xFF, 0xD9}}), 1, slack, false, 0, false},
      {"empty buffer", Bytes{}, 0, slack, false, 0, false},
  };
  for (const auto& c : cases) {
    check_walk(c, WalkMode::sequential, "sequential");
    check_walk(c, WalkMode::progressive, "progressive");
  }
}

// Progressive files put tables and the next scan's header between scans;
// only the progressive walk steps over them, by their declared length.
TEST(Walk, ProgressiveModeStepsOverSegmentsBetweenScans) {
  const std::int64_t slack = DEFAULT_MAX_TRAILING_SLACK;
  // The walk member holds what progressive mode must answer; the two sequential members replace
  // its result and run for the other mode.
  struct ModeCase {
    WalkCase walk;
    bool sequential_clean;
    std::int64_t sequential_run;
  };
  std::vector<ModeCase> cases;
  // The payload holds 0xFF 0xFF, which no walk may pass unless it is
  // stepped over as part of the segment.
  for (int code : {0xC4, 0xDA, 0xDB, 0xDC, 0xDD, 0xFE}) {
    char name[32];
    std::snprintf(name, sizeof name, "segment FF %02X", code);
    // The marker stands at offset 4 and its length of 6 counts the length field itself, so the
    // walk resumes at 4 + 2 + 6 = 12, passes the restart marker and finds the EOI at 16.
    // Sequential mode stops at the marker, after 4 bytes.
    cases.push_back({{name, make({{0x11, 0xFF, 0x00, 0x22, 0xFF, code, 0x00, 0x06, 0xFF, 0xFF, 0x01, 0x02},
                                  {0x33, 0xFF, 0xD2, 0x44, 0xFF, 0xD9}}),
                      0, slack, true, 16, true},
                     false, 4});
  }
  // The first segment runs from 1 to 1 + 2 + 3 = 6 and the second from 6 to 6 + 2 + 8 = 16, where
  // the EOI stands. The last payload byte of the first one is 0xFF and touches the next marker, so
  // a walk that looked inside the payload would stop there.
  cases.push_back({{"two segments back to back, EOI right after",
                    make({{0x11, 0xFF, 0xC4, 0x00, 0x03, 0xFF, 0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00,
                           0x00, 0x00, 0x00, 0xFF, 0xD9}}),
                    0, slack, true, 16, true},
                   false, 1});
  // The step lands exactly on the buffer's end, 1 + 2 + 4 = 7. That is allowed, so the run covers
  // all 7 bytes, but without an EOI the walk is not clean.
  cases.push_back({{"segment ending at the buffer's end",
                    make({{0x11, 0xFF, 0xDD, 0x00, 0x04, 0x00, 0x10}}), 0, slack, false, -1, false},
                   false, 1});
  // The declared length of 64 would lead to offset 67 in a buffer of 7 bytes. Such a segment is
  // not stepped over, and the run ends in front of its marker.
  cases.push_back({{"segment running past the end", make({{0x11, 0xFF, 0xC4, 0x00, 0x40, 0xFF, 0xD9}}), 0,
                    slack, false, 1, false},
                   false, 1});
  // Only the high byte of the length is present, so the length must not be read.
  cases.push_back({{"length field cut off", make({{0x11, 0xFF, 0xC4, 0x00}}), 0, slack, false, 1, false},
                   false, 1});
  // A length field counts its own two bytes, so a value of 1 cannot be a real segment and stops
  // the walk.
  cases.push_back({{"length below two", make({{0x11, 0xFF, 0xDB, 0x00, 0x01, 0xFF, 0xD9}}), 0, slack, false, 1,
                    false},
                   false, 1});
  // The length of 2 would lead straight to the EOI, so it is the marker code alone that stops the
  // walk here. The APP1 case below works the same way.
  cases.push_back({{"SOF2 is no segment between scans",
                    make({{0x11, 0xFF, 0xC2, 0x00, 0x02, 0xFF, 0xD9}}), 0, slack, false, 1, false},
                   false, 1});
  cases.push_back({{"APP1 is no segment between scans",
                    make({{0x11, 0xFF, 0xE1, 0x00, 0x02, 0xFF, 0xD9}}), 0, slack, false, 1, false},
                   false, 1});
  cases.push_back({{"fill bytes still end the walk", make({{0x11, 0xFF, 0xFF, 0xC4, 0x00, 0x02, 0xFF, 0xD9}}),
                    0, slack, false, 1, false},
                   false, 1});
  for (const auto& c : cases) {
    check_walk(c.walk, WalkMode::progressive, "progressive");
    WalkCase seq = c.walk;
    seq.clean = c.sequential_clean;
    seq.run = c.sequential_run;
    // In each of these cases the sequential walk stops at the first marker it may not pass, so it
    // does not get as far as an EOI.
    seq.run_ends_at_eoi = false;
    check_walk(seq, WalkMode::sequential, "sequential");
  }
}

// A start before the buffer or past its end gives "not clean" and a run of 0 instead of an error,
// so callers may try any offset without checking it first.
TEST(Walk, ArgumentsOutsideTheBufferAreNoCleanRun) {
  const Bytes b = make({{0x10, 0xFF, 0xD9}});
  EXPECT_FALSE(scan_ends_cleanly(b, -1));
  EXPECT_FALSE(scan_ends_cleanly(b, 4));
  EXPECT_EQ(scan_clean_run_length(b, -1), 0);
  EXPECT_EQ(scan_clean_run_length(b, 4), 0);
  // A list of another buffer must not lead the walk outside this one.
  const FfPositions foreign{5, 900, 100000};
  EXPECT_FALSE(scan_ends_cleanly(b, 0, 1024, &foreign));
  // The walk trusts the given list about where 0xFF bytes are. This one names none inside the
  // three bytes, so the run from 2 goes to the buffer's end, which is 1 byte.
  EXPECT_EQ(scan_clean_run_length(b, 2, &foreign), 1);
}

TEST(FfPositions, EveryByteOfARunIsListed) {
  const Bytes b = make({{0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0x12}, Piece::run(70000, 0x34), {0xFF}});
  // The pairs 0xFF 0x00 and 0xFF 0xFF get no special treatment here; telling stuffing from markers
  // is left to the walks. The last position is the 6 leading bytes plus 70,000 of filler.
  EXPECT_EQ(find_ff_positions(b), (FfPositions{0, 2, 3, 4, 70006}));
  EXPECT_TRUE(find_ff_positions(Bytes{}).empty());
}

// ---- Marker spans ------------------------------------------------------------

struct SpanCase {
  std::string name;
  Bytes buffer;
  // Bounds where a segment may begin, not where it may end.
  std::int64_t limit;
  // Each span is half open: it runs from the segment's 0xFF to the first byte after the segment.
  SpanList spans;
};

// An SOS of three components with its scan parameters: length 12.
Piece sos3() { return {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00}; }

// A segment of `code` whose length field is `length`, payload filled.
Piece segment(int code, std::size_t length, int fill = 0x20) {
  // The length is stored high byte first and includes its own two bytes, so the piece is length +
  // 2 bytes long in total.
  Piece p{0xFF, code, static_cast<int>(length >> 8), static_cast<int>(length & 0xFF)};
  // A length below 2 has no payload; without the test the unsigned subtraction would wrap round to
  // a huge count.
  p.bytes.insert(p.bytes.end(), length >= 2 ? length - 2 : 0, static_cast<std::uint8_t>(fill));
  return p;
}

// An SOS is recognised by its own form: one to four components and a length of 6 plus 2 for each,
// so it may be followed by anything or end the buffer. Other segments carry no such proof and must
// have an 0xFF right after them, which keeps random bytes from passing as segments.
TEST(MarkerSpans, Table) {
  // Larger than every buffer in the table, so in these cases the limit plays no part.
  const std::int64_t all = 1 << 20;
  // Lengths up to 8192 are accepted. In the 8193 case an 0xFF stands exactly where the length
  // points, at offset 8195, so only that bound rejects it. A rejected candidate moves the search
  // on by two bytes: in 0xFF 0xFF 0xFE the first pair declares 65,024 bytes and fails, and the
  // search resumes at offset 2, past the valid segment at 1. An accepted segment is skipped whole.
  // The limit must cover the 0xFF and its code byte, so offset 3 needs a limit of 5.
  const std::vector<SpanCase> cases = {
      {"SOS of three components", make({{0x00, 0x00, 0x00}, sos3(), {0x12, 0x34}}), all, {{3, 17}}},
      {"SOS that just fits", make({{0x00, 0x00, 0x00}, sos3()}), all, {{3, 17}}},
      {"SOS of one component", make({{0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00, 0x12}}), all,
       {{0, 10}}},
      {"SOS of four components",
       make({{0xFF, 0xDA, 0x00, 0x0E, 0x04, 1, 0, 2, 0x11, 3, 0x11, 4, 0x11, 0, 0x3F, 0}, {0x12}}), all,
       {{0, 16}}},
      {"SOS whose count byte is no count", make({segment(0xDA, 14), {0xFF, 0xD9}}), all, {}},
      {"SOS count does not match length",
       make({{0xFF, 0xDA, 0x00, 0x0C, 0x02, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00, 0xFF, 0xD9}}),
       all, {}},
      {"SOS of zero components", make({{0xFF, 0xDA, 0x00, 0x06, 0x00, 0x00, 0x3F, 0x00, 0xFF, 0xD9}}), all, {}},
      {"SOS of five components", make({segment(0xDA, 16, 0x05), {0xFF, 0xD9}}), all, {}},
      {"SOS with length 2", make({{0xFF, 0xDA, 0x00, 0x02, 0xFF, 0xD9}}), all, {}},
      {"DQT followed by a marker", make({segment(0xDB, 67), {0xFF, 0xC0}}), all, {{0, 69}}},
      {"DQT followed by data", make({segment(0xDB, 67), {0x00, 0xFF, 0xC0}}), all, {}},
      {"DQT ending at the buffer's end", make({segment(0xDB, 67)}), all, {}},
      {"segment running past the end", make({{0xFF, 0xE1, 0x01, 0x00, 0x00}, Piece::run(100, 0), {0xFF}}), all,
       {}},
      {"length field cut off", make({{0x00, 0xFF, 0xC4, 0x00}}), all, {}},
      {"length 8192", make({segment(0xE1, 8192), {0xFF, 0xD9}}), all, {{0, 8194}}},
      {"length 8193 resumes two bytes on",
       make({{0xFF, 0xE1, 0x20, 0x01}, segment(0xFE, 4), {0xFF}, Piece::run(8184, 0x20), {0xFF, 0xD9}}), all,
       {{4, 10}}},
      {"length 2 followed by a marker", make({{0xFF, 0xDD, 0x00, 0x02, 0xFF, 0xD9}}), all, {{0, 4}}},
      {"chain of header segments",
       make({{0xFF, 0xD8}, segment(0xE0, 16), segment(0xDB, 67), segment(0xC0, 17), segment(0xC4, 31), sos3(),
             {0x12, 0xFF, 0x00}}),
       all, {{2, 20}, {20, 89}, {89, 108}, {108, 141}, {141, 155}}},
      {"segments inside a recorded segment are not examined",
       make({{0xFF, 0xE1, 0x00, 0x12}, sos3(), {0x00, 0x00}, {0xFF, 0xDB}}), all, {{0, 20}}},
      {"markers without a length and non-markers",
       make({{0xFF, 0x00, 0xFF, 0x01, 0xFF, 0xBF, 0xFF, 0xD0, 0xFF, 0xD7, 0xFF, 0xD8, 0xFF, 0xD9}, {0xFF}}), all,
       {}},
      {"0xFF 0xFF is a segment candidate", make({{0xFF, 0xFF, 0x00, 0x04, 0x10, 0x20, 0xFF, 0xD9}}), all,
       {{0, 6}}},
      {"after a rejected 0xFF 0xFF the second 0xFF is not examined",
       make({{0xFF, 0xFF, 0xFE, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xD9}}), all, {}},
      {"0xFF last byte inside the window", make({{0x00, 0x00, 0x00}, sos3(), {0x12}}), 4, {}},
      {"0xFF one byte before the window's end", make({{0x00, 0x00, 0x00}, sos3(), {0x12}}), 5, {{3, 17}}},
      {"limit 0", make({sos3(), {0x12}}), 0, {}},
      {"negative limit", make({sos3(), {0x12}}), -5, {}},
      {"empty buffer", Bytes{}, all, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(find_marker_spans(c.buffer, c.limit), c.spans) << "case: " << c.name;
}

// Three ways of asking must agree for every shift: the test that finds its own spans, the same
// test with spans given, and the plain lookup in the list.
TEST(MarkerSpans, ShiftsInsideAnSosSegment) {
  const std::int64_t i = 5;
  const Bytes b = make({Piece::run(5, 0x40), sos3(), Piece::run(30, 0x40)});
  const SpanList spans = find_marker_spans(b, size_of(b));
  ASSERT_EQ(spans, (SpanList{{i, i + 14}}));
  for (std::int64_t s = 0; s <= size_of(b) + 2; ++s) {
    // Both ends are outside: a shift on the 0xFF itself is not excluded, and neither is the first
    // byte after the segment, where a scan would start. With the segment at 5 the excluded shifts
    // are 6 to 18.
    const bool inside = s > i && s < i + 14;
    EXPECT_EQ(shift_lands_in_marker(b, s), inside) << "shift " << s;
    EXPECT_EQ(shift_lands_in_marker(b, s, &spans), inside) << "shift " << s;
    EXPECT_EQ(marker_span_excludes(spans, s), inside) << "shift " << s;
  }
  // The shift right after the segment's 0xFF: the segment begins before it.
  EXPECT_TRUE(shift_lands_in_marker(b, i + 1));
  EXPECT_FALSE(shift_lands_in_marker(b, -1));
  // The largest possible shift must be answered without an overflow when offsets are added to it.
  EXPECT_FALSE(shift_lands_in_marker(b, INT64_MAX));
}

// ---- Degenerate gaps -----------------------------------------------------------

TEST(DegenerateRun, Table) {
  // A region is degenerate when more than half of its bytes equal its first byte: 301 of 601 is
  // enough. The equal bytes need not be next to each other, as 3 scattered ones out of 5 show.
  const std::vector<std::pair<std::string, Bytes>> degenerate = {
      {"all zero", make({Piece::run(5000, 0)})},
      {"one byte", make({{0x42}})},
      {"just over half", make({Piece::run(301, 0), Piece::run(300, 1)})},
      {"first value scattered", make({{0x07, 0x01, 0x07, 0x02, 0x07}})},
  };
  // Exactly half is not enough, as with 300 of 600. The value counted is that of the first byte,
  // not the most frequent one, so 9000 zeros behind a single 0x37 do not count as degenerate.
  const std::vector<std::pair<std::string, Bytes>> not_degenerate = {
      {"empty", Bytes{}},
      {"exactly half", make({Piece::run(300, 0), Piece::run(300, 1)})},
      {"first byte differs from the fill", make({{0x37}, Piece::run(1, 0)})},
      {"first byte differs from a long fill", make({{0x37}, Piece::run(9000, 0)})},
      {"many values", [] {
         Bytes b;
         // Multiplying by 7 runs through all 256 byte values before repeating, so no value comes
         // near to half.
         for (int k = 0; k < 6000; ++k) b.push_back(static_cast<std::uint8_t>(k * 7));
         return b;
       }()},
  };
  for (const auto& [name, region] : degenerate) EXPECT_TRUE(is_degenerate_run(region)) << "case: " << name;
  for (const auto& [name, region] : not_degenerate) EXPECT_FALSE(is_degenerate_run(region)) << "case: " << name;
}

TEST(DegenerateGaps, Table) {
  struct GapCase {
    std::string name;
    Bytes buffer;
    // Compared with the start of a gap; a gap that begins in front of it is recorded up to its
    // real end.
    std::int64_t limit;
    SpanList spans;
  };
  const std::int64_t all = 1 << 20;
  // A gap is the stretch in front of an 0xFF, back to the previous 0xFF or to the start of the
  // buffer. It is recorded when it is longer than 4096 bytes and degenerate, without the 0xFF
  // bytes around it, so 4097 zeros after one 0xFF give 1 to 4098. What follows the last 0xFF is
  // not a gap, and a buffer without any 0xFF has none.
  const std::vector<GapCase> cases = {
      {"4096 zeros between two 0xFF", make({{0xFF}, Piece::run(4096, 0), {0xFF, 0xD9}}), all, {}},
      {"4097 zeros between two 0xFF", make({{0xFF}, Piece::run(4097, 0), {0xFF, 0xD9}}), all, {{1, 4098}}},
      {"zeroed prefix", make({Piece::run(20000, 0), {0xFF, 0xD9}}), all, {{0, 20000}}},
      {"zeros after the last 0xFF", make({{0x12, 0xFF, 0xD9}, Piece::run(50000, 0)}), all, {}},
      {"no 0xFF at all", make({Piece::run(50000, 0)}), all, {}},
      {"long gap of many values",
       [] {
         Bytes b{0xFF};
         // The remainder stays below 251, so no 0xFF splits the gap; it is long enough to be
         // examined and must be refused for its variety alone.
         for (int k = 0; k < 9000; ++k) b.push_back(static_cast<std::uint8_t>(k % 251));
         b.push_back(0xFF);
         return b;
       }(),
       all, {}},
      {"filler of another value", make({{0xFF}, Piece::run(5000, 0xAA), {0xFF}}), all, {{1, 5001}}},
      {"gap starting before the limit is recorded whole",
       make({{0xFF}, Piece::run(6000, 0), {0xFF}}), 2, {{1, 6001}}},
      {"gap starting at the limit is not examined", make({{0xFF}, Piece::run(6000, 0), {0xFF}}), 1, {}},
      {"two gaps", make({Piece::run(5000, 0), {0xFF}, Piece::run(4500, 0x55), {0xFF}}), all,
       {{0, 5000}, {5001, 9501}}},
      {"limit 0", make({Piece::run(5000, 0), {0xFF}}), 0, {}},
  };
  for (const auto& c : cases) {
    // The positions have to come from the same buffer, as they are what divides it into gaps.
    const FfPositions ff = find_ff_positions(c.buffer);
    EXPECT_EQ(find_degenerate_gap_spans(c.buffer, ff, c.limit), c.spans) << "case: " << c.name;
  }
}

// Unlike a marker span, a gap span excludes its first byte too: shift 0 is inside. The first shift
// outside is 20000, the position of the 0xFF that closes the gap.
TEST(DegenerateGaps, ShiftsAroundAZeroedPrefix) {
  const std::int64_t z = 20000;
  const Bytes b = make({Piece::run(static_cast<std::size_t>(z), 0), {0xFF, 0x00, 0x12, 0xFF, 0xD9}});
  const FfPositions ff = find_ff_positions(b);
  const SpanList spans = find_degenerate_gap_spans(b, ff, size_of(b));
  const std::vector<std::pair<std::int64_t, bool>> shifts = {
      {0, true}, {1, true}, {z - 1, true}, {z, false}, {z + 1, false}, {z + 4, false}, {-1, false},
      {INT64_MAX, false}};
  for (const auto& [s, inside] : shifts) {
    EXPECT_EQ(shift_in_degenerate_gap(b, s, ff), inside) << "shift " << s;
    EXPECT_EQ(shift_in_degenerate_gap(b, s, ff, &spans), inside) << "shift " << s;
    // The plain lookup is asked about shifts from 0 upwards; the negative one is put to the two
    // tests above.
    if (s >= 0) {
      EXPECT_EQ(gap_span_excludes(spans, s), inside) << "shift " << s;
    }
  }
  // An explicit limit at or before the gap's start leaves it unexamined.
  EXPECT_FALSE(shift_in_degenerate_gap(b, 100, ff, nullptr, 0));
  // The limit applies to the start of the gap and not to the shift, so a limit of 1 is enough for
  // shift 100 to be found inside.
  EXPECT_TRUE(shift_in_degenerate_gap(b, 100, ff, nullptr, 1));
}

// A repeating run is at least 128 bytes in which a pattern of 1 to 8 bytes repeats. Unlike a gap
// it needs no 0xFF around it and may itself consist of 0xFF.
TEST(RepeatingRuns, Table) {
  struct RunCase {
    std::string name;
    Bytes buffer;
    std::int64_t limit;
    SpanList spans;
  };
  const std::int64_t all = 1 << 20;
  // A span begins one period after the start of the run and ends 8 bytes before its end. For 128
  // zeros from 1 to 129 that gives 2 to 121. The limit again concerns where the run starts: one
  // starting at 1 is kept with a limit of 2 and dropped with a limit of 1.
  const std::vector<RunCase> cases = {
      {"a run one byte too short", make({{0x12}, Piece::run(127, 0), {0x34}}), all, {}},
      {"the shortest long run", make({{0x12}, Piece::run(128, 0), {0x34}}), all, {{2, 121}}},
      {"a whole buffer of zeros", make({Piece::run(300000, 0)}), all, {{1, 299992}}},
      {"a run of 0xFF fill", make({{0x12}, Piece::run(1000, 0xFF), {0xD9}}), all, {{2, 993}}},
      {"zero fill after the data", make({Piece::run(50, 0x11), {0x22}, Piece::run(4000, 0)}), all,
       {{52, 4043}}},
      {"two runs of different values back to back", make({Piece::run(200, 0xAA), Piece::run(200, 0x55)}), all,
       {{1, 192}, {201, 392}}},
      {"a run that starts before the limit is kept whole", make({{0x01}, Piece::run(500, 0)}), 2, {{2, 493}}},
      {"a run that starts at the limit is not", make({{0x01}, Piece::run(500, 0)}), 1, {}},
      {"varying bytes", make({Piece::run(1, 1), Piece::run(1, 2), Piece::run(1, 3)}), all, {}},
      {"a fill pattern of period 4",
       [] {
         Bytes b{0x12};
         // The pattern covers 1 to 4001, so the span starts at 1 + 4 = 5 and ends at 4001 - 8 =
         // 3993.
         for (int k = 0; k < 1000; ++k) b.insert(b.end(), {0xDE, 0xAD, 0xBE, 0xEF});
         return b;
       }(),
       all, {{5, 3993}}},
      {"period 8, the longest",
       [] {
         Bytes b;
         // The run covers 0 to 800, so the span starts at 0 + 8 and ends at 800 - 8.
         for (int k = 0; k < 100; ++k) b.insert(b.end(), {1, 2, 3, 4, 5, 6, 7, 8});
         return b;
       }(),
       all, {{8, 792}}},
      {"period 9 is no repeating run",
       [] {
         Bytes b;
         for (int k = 0; k < 100; ++k) b.insert(b.end(), {1, 2, 3, 4, 5, 6, 7, 8, 9});
         return b;
       }(),
       all, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(find_repeating_run_spans(c.buffer, c.limit), c.spans) << "case: " << c.name;
}

TEST(RealPhotos, RepeatingRunsNeverHideATrueStart) {
  for (const auto& facts : all_photos()) {
    const Bytes original = read_photo(facts.name);
    // The scan through its EOI (camera padding after it is a run of zeros).
    const ByteView scan = ByteView(original).subspan(
        static_cast<std::size_t>(facts.sos_end),
        original.size() - static_cast<std::size_t>(facts.sos_end + facts.bytes_after_eoi));
    // Real scan data must give no span at all, or the search could lose candidates inside a
    // healthy scan.
    EXPECT_EQ(find_repeating_run_spans(scan, static_cast<std::int64_t>(scan.size())), SpanList{}) << "case: " << facts.name;
    // The header zero-filled up to the scan: the true start follows the run.
    const Bytes zeroed = korvel_test::zero_fill(original, 0, static_cast<std::size_t>(facts.sos_end));
    // The zeros end at the true start or a little later, if the scan itself begins with zeros. The
    // 8 bytes left free at the end of a run keep that start available as a candidate.
    EXPECT_FALSE(gap_span_excludes(find_repeating_run_spans(zeroed, size_of(zeroed)), facts.sos_end))
        << "case: " << facts.name;
  }
  // A scan whose first bytes equal the fill in front of it still starts
  // among the run's last bytes.
  const Bytes fill_into_scan = make({Piece::run(5000, 0), Piece::run(5, 0), {0x37, 0x91}});
  // The zeros reach to 5005, five bytes into the scan, so the span ends at 4997 and the true start
  // at 5000 stays outside it.
  const SpanList spans = find_repeating_run_spans(fill_into_scan, size_of(fill_into_scan));
  EXPECT_FALSE(gap_span_excludes(spans, 5000));
  EXPECT_TRUE(gap_span_excludes(spans, 4000));
}

// ---- Span lookups on real photos -------------------------------------------------

// The searches test each candidate against span lists built once; that must
// answer exactly as the one-off tests that build their own spans.
TEST(SpanLookup, AgreesWithOneOffTestsOnRealAndDamagedPhotos) {
  // The one-off marker test costs time in proportion to the shift, so long
  // headers are cut to their last 16,000 bytes first: still real data, and
  // the part where genuine and damaged segments meet the scan.
  constexpr std::int64_t kept_header = 16000;
  // Counts the gap spans over all photos and variants, so that two lookups which both find nothing
  // cannot pass for agreement.
  std::size_t gap_spans_seen = 0;
  for (const auto& facts : all_photos()) {
    Bytes original = read_photo(facts.name);
    std::int64_t sos_end = facts.sos_end;
    if (sos_end > kept_header) {
      // Bytes are removed from the front, so the end of the SOS moves down with them and becomes
      // 16,000 in the shortened copy.
      original.erase(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(sos_end - kept_header));
      sos_end = kept_header;
    }
    const auto header_end = static_cast<std::size_t>(sos_end);
    // The variants cover untouched segments, random bytes that may look like segments, and zeros
    // that may form gaps. Two stop at two thirds of the header and leave its last part intact; two
    // others run on into the scan, so the damage also covers the true start.
    const std::vector<std::pair<std::string, Bytes>> variants = {
        {"intact", original},
        {"header overwritten", korvel_test::overwrite_random(original, 0, header_end * 2 / 3, 7)},
        {"header zeroed", korvel_test::zero_fill(original, 0, header_end * 2 / 3)},
        {"prefix zeroed past the header", korvel_test::zero_fill(original, 0, header_end + 1500)},
        {"encrypted prefix", korvel_test::encrypt_in_place(original, 11, header_end + 3000)},
    };
    for (const auto& [variant, data] : variants) {
      // The comparison goes 2000 bytes past the scan's start, or to the end of the data if that
      // comes first. The same limit is used to build the lists, since a list says nothing about
      // segments or gaps that start beyond it.
      const std::int64_t limit = std::min<std::int64_t>(size_of(data), sos_end + 2000);
      const FfPositions ff = find_ff_positions(data);
      const SpanList markers = find_marker_spans(data, limit);
      const SpanList gaps = find_degenerate_gap_spans(data, ff, limit);
      gap_spans_seen += gaps.size();
      std::int64_t marker_mismatches = 0;
      std::int64_t gap_mismatches = 0;
      // Mismatches are counted, not reported one by one, so a broken lookup gives one message per
      // variant instead of thousands.
      for (std::int64_t s = 0; s < limit; ++s) {
        if (marker_span_excludes(markers, s) != shift_lands_in_marker(data, s)) ++marker_mismatches;
        if (gap_span_excludes(gaps, s) != shift_in_degenerate_gap(data, s, ff)) ++gap_mismatches;
      }
      EXPECT_EQ(marker_mismatches, 0) << "case: " << facts.name << ", " << variant;
      EXPECT_EQ(gap_mismatches, 0) << "case: " << facts.name << ", " << variant;
    }
  }
  // Without this check the gap comparison could succeed on data that contains no gaps.
  EXPECT_GT(gap_spans_seen, 0u);  // the zeroed copies did exercise gaps
}

// ---- The walks on real photos ------------------------------------------------------

TEST(RealPhotos, WalkFromTheTrueShiftReachesTheEoi) {
  for (const auto& facts : all_photos()) {
    const Bytes data = read_photo(facts.name);
    const WalkMode mode = facts.progressive ? WalkMode::progressive : WalkMode::sequential;
    const FfPositions ff = find_ff_positions(data);
    EXPECT_TRUE(scan_ends_cleanly(data, facts.sos_end, DEFAULT_MAX_TRAILING_SLACK, &ff, mode))
        << "case: " << facts.name;
    const CleanRun run = scan_clean_run(data, facts.sos_end, &ff, mode);
    EXPECT_TRUE(run.ends_at_eoi) << "case: " << facts.name;
    // The run goes from the scan's start to the 0xFF of the EOI: the file size less the bytes
    // after the EOI, the 2 bytes of the EOI itself and everything in front of the scan.
    EXPECT_EQ(run.length, size_of(data) - facts.bytes_after_eoi - 2 - facts.sos_end) << "case: " << facts.name;
    // A sequential scan holds no segment, so progressive mode agrees there.
    if (!facts.progressive) {
      EXPECT_TRUE(scan_ends_cleanly(data, facts.sos_end, DEFAULT_MAX_TRAILING_SLACK, &ff, WalkMode::progressive))
          << "case: " << facts.name;
    }
    // Inside the SOS segment the walk still passes (it looks forward only),
    // which is why marker spans exclude those candidates.
    EXPECT_TRUE(shift_lands_in_marker(data, facts.sos_end - 1)) << "case: " << facts.name;
    // The end of the SOS segment is the true start of the scan, so excluding it would make the
    // photo impossible to find.
    EXPECT_FALSE(shift_lands_in_marker(data, facts.sos_end)) << "case: " << facts.name;
  }
}

TEST(RealPhotos, ProgressivePhotoWalksCleanlyOnlyInProgressiveMode) {
  const auto& facts = korvel_test::photo("panasonic_lc70_progressive.jpg");
  const Bytes data = read_photo(facts.name);
  // The numbers below hold for this one position, so the test stops here if the photo's facts
  // change.
  ASSERT_EQ(facts.sos_end, 23964);
  EXPECT_TRUE(scan_ends_cleanly(data, 23964, DEFAULT_MAX_TRAILING_SLACK, nullptr, WalkMode::progressive));
  EXPECT_FALSE(scan_ends_cleanly(data, 23964, DEFAULT_MAX_TRAILING_SLACK, nullptr, WalkMode::sequential));
  // Sequentially the walk ends at the second scan's SOS.
  const CleanRun sequential = scan_clean_run(data, 23964, nullptr, WalkMode::sequential);
  EXPECT_EQ(sequential.length, 57943);
  EXPECT_FALSE(sequential.ends_at_eoi);
  // The run ends at 23964 + 57943 = 81907, where the 0xFF stands; the byte after it is the code of
  // an SOS.
  EXPECT_EQ(data[static_cast<std::size_t>(23964 + 57943 + 1)], 0xDA);
  // Progressive mode steps over that segment and the later ones and stops at the EOI, which is the
  // last two bytes of this file.
  EXPECT_EQ(scan_clean_run_length(data, 23964, nullptr, WalkMode::progressive), size_of(data) - 2 - 23964);
}

TEST(RealPhotos, WalkModeFollowsTheHeader) {
  for (const auto& facts : all_photos()) {
    const Bytes data = read_photo(facts.name);
    // The view covers the bytes up to the end of the SOS segment and does not own them, so data
    // has to stay alive while it is used.
    const ByteView header(data.data(), static_cast<std::size_t>(facts.sos_end));
    // A probing call: where header inspection throws a logic_error, the test is skipped instead of
    // failed. The skip leaves the whole test, not just this photo.
    try {
      (void)is_progressive_header(header);
    } catch (const std::logic_error&) {
      GTEST_SKIP() << "header inspection not available in this build";
    }
    EXPECT_EQ(walk_mode_for(header), facts.progressive ? WalkMode::progressive : WalkMode::sequential)
        << "case: " << facts.name;
  }
}

TEST(RealPhotos, ZeroPaddingAfterTheEoiDoesNotCount) {
  const auto& facts = korvel_test::photo("sony_slta57_dsc8833_padded.jpg");
  const Bytes data = read_photo(facts.name);
  ASSERT_EQ(facts.bytes_after_eoi, 16757);
  EXPECT_TRUE(scan_ends_cleanly(data, facts.sos_end));
  // The offset of the first byte after the EOI. The two assertions below confirm it, since
  // everything that follows is placed relative to it.
  const auto eoi_end = data.size() - static_cast<std::size_t>(facts.bytes_after_eoi);
  ASSERT_EQ(data[eoi_end - 2], 0xFF);
  ASSERT_EQ(data[eoi_end - 1], 0xD9);
  // Anything but zeros in the padding counts against the slack as a whole.
  for (const std::size_t offset : {std::size_t{0}, std::size_t{8000}, data.size() - eoi_end - 1}) {
    // A fresh copy for each offset keeps a single non-zero byte in the padding at a time.
    Bytes marked = data;
    marked[eoi_end + offset] = 0x01;
    EXPECT_FALSE(scan_ends_cleanly(marked, facts.sos_end)) << "non-zero byte at +" << offset;
  }
  // Zeros and a short non-zero tail after them: the trailer is not padding.
  Bytes tail = data;
  // The trailer now has 16,758 bytes and is no longer all zero, so it is measured against the
  // default slack of 1024 and fails.
  tail.push_back(0x42);
  EXPECT_FALSE(scan_ends_cleanly(tail, facts.sos_end));
  // Cut to within the slack, the same photo ends cleanly however its tail looks.
  Bytes cut(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(eoi_end + 1024));
  // The trailer is exactly 1024 bytes here, so its content no longer matters.
  cut.back() = 0x42;
  EXPECT_TRUE(scan_ends_cleanly(cut, facts.sos_end));
}

// Random damage over the start of a header yields segment-looking bytes; a
// span that starts there must not reach past the true shift, while the
// surviving SOS segment keeps every candidate inside it excluded.
TEST(RealPhotos, DamagedHeadersKeepTheTrueShiftOutsideEverySpan) {
  // The number of differently damaged copies made of each photo.
  constexpr std::uint64_t seeds = 120;
  std::int64_t copies = 0;
  std::int64_t true_shift_hidden = 0;
  std::int64_t sos_candidates = 0;
  std::int64_t sos_candidates_missed = 0;
  for (const auto& facts : all_photos()) {
    const Bytes original = read_photo(facts.name);
    // Locate the SOS segment that ends at the true shift.
    std::int64_t sos_start = -1;
    for (int count = 1; count <= 4; ++count) {
      // An SOS with count components is 2 bytes of marker plus 6 + 2 * count bytes long, so it
      // starts 8 + 2 * count before the scan: 14 bytes for three components. The marker and the
      // component count are both compared, so that other header bytes at one of these distances
      // are not taken for it.
      const std::int64_t at = facts.sos_end - (8 + 2 * count);
      if (at >= 0 && original[static_cast<std::size_t>(at)] == 0xFF &&
          original[static_cast<std::size_t>(at) + 1] == 0xDA &&
          original[static_cast<std::size_t>(at) + 4] == count) {
        sos_start = at;
      }
    }
    ASSERT_GE(sos_start, 0) << "case: " << facts.name;
    const auto damage_end = static_cast<std::size_t>(facts.sos_end) * 2 / 3;
    // The damage must end before the SOS segment, because the checks below rely on that segment
    // being intact.
    ASSERT_LT(damage_end, static_cast<std::size_t>(sos_start)) << "case: " << facts.name;
    std::int64_t hidden_here = 0;
    for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
      // The seed is derived from the loop counter, so the copies differ from one another but are
      // the same in each run, and a failure can be repeated.
      const Bytes damaged = korvel_test::overwrite_random(original, 0, damage_end, seed * 7919 + 13);
      // The limit has to cover an 0xFF and the byte after it, so sos_end + 1 is the smallest value
      // with which every 0xFF in front of the true shift is examined.
      const SpanList spans = find_marker_spans(damaged, facts.sos_end + 1);
      ++copies;
      if (marker_span_excludes(spans, facts.sos_end)) ++hidden_here;
      // Starts one byte into the segment, because a span does not exclude the position of its own
      // 0xFF, and stops before the true shift, which has to stay available.
      for (std::int64_t s = sos_start + 1; s < facts.sos_end; ++s) {
        ++sos_candidates;
        if (!marker_span_excludes(spans, s)) ++sos_candidates_missed;
      }
    }
    true_shift_hidden += hidden_here;
    // Checked for each photo so that a failure names it; the totals after the loop cover all
    // photos together.
    EXPECT_EQ(hidden_here, 0) << "case: " << facts.name;
  }
  EXPECT_EQ(true_shift_hidden, 0);
  EXPECT_EQ(sos_candidates_missed, 0);
  // Printed even when the test passes, to show how many copies and candidates the two zero counts
  // are based on.
  std::cout << "damaged copies: " << copies << ", true shift inside a span: " << true_shift_hidden
            << ", SOS-inside candidates: " << sos_candidates << ", not excluded: " << sos_candidates_missed
            << "\n";
}

}  // namespace
