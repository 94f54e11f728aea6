// The exact start of a sequential scan. A Huffman decode from a few bytes
// off the true start resynchronises within a block or two and then decodes
// the real data, so a start next to the true one passes the walk, the
// decode and the whole-scan verdict, and with restart markers or an equal
// MCU count it even fits exactly. This check tells the true start from its
// neighbours, and a start at the scan's first MCU from a start inside it:
//  - candidates whose decodes fall into step with one another form one
//    family: after the merge they decode the same blocks, and they differ
//    only in the blocks before it and in one constant DC offset per
//    component (within the first restart interval, when there are
//    intervals). Of a family only the member whose blocks before the merge
//    continue the picture around them, and whose DC levels need no offset,
//    is the start;
//  - at the scan's first MCU the DC predictors begin at zero, so the DC
//    levels are absolute: every block mean lies inside 0..255 (T.81 A.3.3:
//    8 times the mean, rounded by the quantiser) and the picture's
//    highlights and shadows sit where the encoder clipped them. A start
//    inside the scan carries an arbitrary offset into every block and its
//    first blocks are the noise it decoded before falling into step;
//  - a scan never begins right after a restart marker, nor on the second
//    byte of a stuffed pair or of a marker.
// It runs only on candidates that passed every other check; it is a pure
// function of the header, the data and the candidate.
#pragma once

#include <array>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "jpeg_repair/header.hpp"
#include "jpeg_repair/types.hpp"

namespace jpeg_repair::detail {

enum class StartVerdict {
  exact_start,     // the scan's first MCU, and the best of its family
  inside_scan,     // not the first MCU of this scan as the header describes
                   // it: a restart marker or half a byte pair before it, DC
                   // levels out of range or off white, a first row that does
                   // not continue the row below it (a start off the MCU
                   // grid), or rows that do not continue the rows above them
                   // (another frame width)
  family_member,   // another start of its family is the scan's start
  ambiguous,       // another start of its family decodes a picture just as
                   // plausible: neither is the start to report
  not_judged,      // a header this check does not read (progressive, a scan
                   // that does not hold every frame component)
};

// One start that decodes into the same blocks as the candidate.
struct FamilyMember {
  std::int64_t shift = 0;
  std::int64_t merge_block = 0;      // the candidate's block index where they meet
  std::vector<int> dc_offset;        // member minus candidate, per frame component
  // Block-boundary discontinuity over the boundaries where the two pictures
  // differ, summed in units of the picture's typical one: the member's
  // minus the candidate's (positive: the candidate joins better).
  double seam_margin = 0;
  std::int64_t boundaries = 0;
  // Share of luma blocks whose mean is the clip level of white, with each
  // one's DC levels.
  double dc_plateau_candidate = 0;
  double dc_plateau_member = 0;
  // Distance of the white MCUs' chroma from neutral, in quantiser steps,
  // with each one's DC levels (absent without white MCUs).
  int white_chroma_candidate = -1;
  int white_chroma_member = -1;
  // Where the pictures leave it open: the share of unclipped samples beyond
  // 0..255 with each one's DC levels (-1: not measured).
  double clip_candidate = -1;
  double clip_member = -1;
  bool undecided = false;            // nothing tells the two apart
  bool dc_out_of_range = false;      // the member's DC levels leave 0..255
  bool better_than_candidate = false;
};

// Everything the verdict rests on, for reports and tests.
struct StartEvidence {
  StartVerdict verdict = StartVerdict::not_judged;
  bool after_restart_marker = false;
  bool inside_byte_pair = false;  // on the 00 of FF 00, or a marker's code
  // Block means outside the 0..255 range of the samples, over the whole scan.
  std::int64_t dc_out_of_range_blocks = 0;
  // Highlights clipped to white: blocks of the first component at its
  // highest DC value (a spike of flat blocks there), how far that level
  // lies below white in quantiser steps, and the median chroma DC of the
  // MCUs that are white throughout (0 is neutral).
  std::int64_t white_blocks = 0;
  int white_below_steps = 0;
  std::array<int, 2> white_chroma{};
  std::int64_t white_mcus = 0;
  // Of the candidate's first MCU row: how its seams with the row below
  // compare with the picture's own seams further down (ratio of means), and
  // the same ratio for vertical against horizontal seams (a header of the
  // wrong width shears the rows).
  double first_row_seam_ratio = 0;
  double vertical_seam_ratio = 0;
  double typical_seam = 0;
  std::vector<FamilyMember> members;  // aligned members only
};

// Judges candidate starts into one buffer against one sequential header. It
// keeps what it decoded of the scan's trunk for later candidates of the same
// family, so one instance should serve a whole search. Not thread-safe,
// except that begin() lets one judgement run on a thread of its own while
// the caller does other work; every other call waits for it first.
class StartCheck {
 public:
  // `layout` (built from the header) and `data` (the whole damaged file)
  // must outlive the check.
  StartCheck(const JpegLayout& layout, ByteView data);
  ~StartCheck();
  StartCheck(const StartCheck&) = delete;
  StartCheck& operator=(const StartCheck&) = delete;

  // Starts judging `shift` on a second thread (when none runs yet and one
  // can be started); judge(shift) then collects the answer.
  void begin(std::int64_t shift) noexcept;
  // Never throws; an internal failure is StartVerdict::not_judged.
  StartVerdict judge(std::int64_t shift) noexcept;
  // The cheap part of the judgement, from the first MCU rows alone (their
  // block means, the first row's join with the next, shear): true when it
  // already places the start inside the scan. Does not wait for begin().
  bool first_rows_refuse(std::int64_t shift) noexcept;
  StartEvidence evidence(std::int64_t shift) noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::int64_t pending_shift_ = -1;
  std::future<StartEvidence> pending_;
};

}  // namespace jpeg_repair::detail
