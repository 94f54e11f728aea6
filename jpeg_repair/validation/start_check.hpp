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
//  - a scan never begins right after a restart marker.
// It runs only on candidates that passed every other check; it is a pure
// function of the header, the data and the candidate.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "jpeg_repair/header.hpp"
#include "jpeg_repair/types.hpp"

namespace jpeg_repair::detail {

enum class StartVerdict {
  exact_start,     // the scan's first MCU, and the best of its family
  inside_scan,     // a start inside the scan: a restart marker before it, DC
                   // levels out of range, or first blocks that do not join
  family_member,   // another start of its family is the scan's start
  not_judged,      // a header this check does not read (progressive, a scan
                   // that does not hold every frame component)
};

// One start that decodes into the same blocks as the candidate.
struct FamilyMember {
  std::int64_t shift = 0;
  std::int64_t merge_block = 0;      // the candidate's block index where they meet
  std::vector<int> dc_offset;        // member minus candidate, per frame component
  // Block-boundary discontinuity over the boundaries where the two pictures
  // differ, per boundary and in units of the picture's typical one: the
  // member's minus the candidate's (positive: the candidate joins better).
  double seam_margin = 0;
  std::int64_t boundaries = 0;
  // Samples clipped beyond 0..255 per sample of the picture, and the share
  // of luma samples on the encoder's clip level, with each one's DC levels.
  double clip_candidate = 0;
  double clip_member = 0;
  double plateau_candidate = 0;
  double plateau_member = 0;
  bool dc_out_of_range = false;      // the member's DC levels leave 0..255
  bool better_than_candidate = false;
};

// Everything the verdict rests on, for reports and tests.
struct StartEvidence {
  StartVerdict verdict = StartVerdict::not_judged;
  bool after_restart_marker = false;
  // Block means outside the 0..255 range of the samples, over the whole scan.
  std::int64_t dc_out_of_range_blocks = 0;
  // Of the candidate's first MCU row: how its seams with the row below
  // compare with the picture's own seams further down (ratio of means), and
  // the same ratio for vertical against horizontal seams (a header of the
  // wrong width shears the rows).
  double first_row_seam_ratio = 0;
  double vertical_seam_ratio = 0;
  double typical_seam = 0;
  std::vector<FamilyMember> members;  // aligned members only
};

class StartCheck {
 public:
  // `layout` must outlive the check; `data` is the whole damaged file.
  StartCheck(ByteView header, const JpegLayout& layout, ByteView data);
  ~StartCheck();
  StartCheck(const StartCheck&) = delete;
  StartCheck& operator=(const StartCheck&) = delete;

  // Never throws; an internal failure is StartVerdict::not_judged.
  StartVerdict judge(std::int64_t shift) noexcept;
  StartEvidence evidence(std::int64_t shift) noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace jpeg_repair::detail
