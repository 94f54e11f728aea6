// Inference of the header parts a damaged photo has lost, from its scan data
// alone: the Huffman tables (the standard ones of Annex K), the components
// and their sampling, the restart interval, the width and height, and the
// quantisation tables (libjpeg's scaling of the Annex K tables at an
// estimated quality). Every step is checked against the data: a sampling or
// table that does not decode the scan to its end is never chosen, and what
// cannot be told from the data is not guessed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jpeg_repair/header.hpp"
#include "jpeg_repair/header/parts.hpp"
#include "jpeg_repair/types.hpp"

namespace jpeg_repair::detail {

// A sampling to try: the first component's factors (the others 1 x 1) and
// the number of components.
struct SamplingCandidate {
  std::string_view name;
  int components = 3;
  int h = 1;
  int v = 1;
};
const std::vector<SamplingCandidate>& sampling_candidates();

// The parts of a header with the standard tables: a frame of the sampling
// and size (components 1, 2, 3 with quantisation tables 0, 1, 1), the Annex
// K Huffman tables, and a scan of every component (tables 0 for the first,
// 1 for the others), as libjpeg and most cameras write them.
HeaderParts standard_parts(const SamplingCandidate& sampling, int width, int height);

// True when the data from `from` holds a restart marker before its first
// other marker (the scan's end).
bool scan_has_restart_markers(ByteView data, std::int64_t from) noexcept;

// A decode of scan data from a start byte with a trial header.
struct ScanTrial {
  std::vector<std::int64_t> interval_mcus;  // MCUs decoded in each restart interval (one without restarts)
  bool complete = false;  // every interval decoded to its exact end and the scan ended at an EOI
  std::int64_t end = 0;   // offset just past the last byte of scan data reached
  // The first component's blocks, MCU by MCU (its h * v blocks each, in
  // scan order), 64 coefficients in natural order with the DC absolute.
  std::vector<std::int16_t> luma;
  // The DC values (absolute) of the other components' blocks, MCU by MCU.
  std::vector<std::vector<std::int16_t>> chroma_dc;
  std::int64_t mcus() const;
};

// Decodes from `start` with the tables, frame factors and scan of `layout`
// (its width and height play no part): interval by interval when
// `restart_interval` is above 0, each interval's MCUs ending where its data
// ends; with -1 the intervals are whatever lies between the restart markers.
// Stops at the first failure, or once `max_mcus` are decoded. Keeps the
// blocks only when `keep` is set. Never throws for anything in the data.
ScanTrial trial_decode(ByteView data, std::int64_t start, const JpegLayout& layout,
                       int restart_interval, std::int64_t max_mcus, bool keep) noexcept;

// What inference found, for the notes and the report.
struct InferenceReport {
  std::vector<std::string> estimated;  // the parts estimated, in header order
  std::optional<int> width;
  std::optional<int> height;
  std::optional<std::string> sampling;
  std::optional<int> restart_interval;
  std::optional<int> quality;         // luminance
  std::optional<int> chroma_quality;  // colour photos
};

struct InferredHeader {
  HeaderParts parts;  // complete
  std::int64_t shift = 0;
  InferenceReport report;
};

// Completes `known` for the scan whose data begins at `start`; absent when a
// part the scan needs cannot be inferred. `known.scan` must be set.
std::optional<InferredHeader> infer_missing_parts(ByteView data, const HeaderParts& known,
                                                  std::int64_t start, const StopFlag& stop_flag = {});

// Width in MCUs that makes the luminance blocks of `trial` continue best
// from one MCU row to the next; absent when no width fits better than the
// blocks side by side.
std::optional<std::int64_t> estimate_mcus_per_line(const ScanTrial& trial, int h, int v,
                                                   const QuantValues& luma_quant);

// The IJG quality (1..100) of the Annex K tables whose decode of the blocks
// is most plausible, luminance and chrominance.
struct QualityEstimate {
  int luma = 0;
  int chroma = 0;
};

}  // namespace jpeg_repair::detail
