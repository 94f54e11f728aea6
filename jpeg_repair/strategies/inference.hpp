// Inference of the header parts a damaged photo has lost, from its scan data
// alone: the Huffman tables (the standard ones of Annex K), the components
// and their sampling, the restart interval, the width and height, and the
// quantisation tables (libjpeg's scaling of the Annex K tables at an
// estimated quality). Every step is checked against the data: a sampling or
// table that does not decode the scan to its end is never chosen, and what
// cannot be told from the data is not guessed.
#pragma once

#include <cstdint>
#include <memory>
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
  // With the blocks kept: where each MCU of the first interval begins, in
  // bits into the interval's destuffed data, and where the last one ends.
  std::vector<std::uint64_t> first_interval_bits;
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

// Starts in [from, to) whose decode falls into step with `reference` (a
// decode from `reference_start` with its blocks kept) differ only in their
// first MCUs and in a DC offset after them. Of those that make the picture's
// `total_mcus` MCUs to the scan's end (with restart markers: a whole first
// interval), the photo's first MCU is the start whose first MCUs continue
// best into the MCU row below them: a start read out of step puts garbage
// there. Absent when no start qualifies.
std::optional<std::int64_t> first_mcu_start(ByteView data, const JpegLayout& layout, int restart_interval,
                                            const ScanTrial& reference, std::int64_t reference_start,
                                            std::int64_t from, std::int64_t to, std::int64_t mcus_per_line,
                                            std::int64_t total_mcus, const StopFlag& stop_flag = {});

// What inference found, for the notes and the report: its `estimated` list
// and the values found (the other lists are the caller's).
using InferenceReport = RebuiltHeader;

struct InferredHeader {
  HeaderParts parts;  // complete
  std::int64_t shift = 0;
  InferenceReport report;
};

// A frame of the sampling and size for the components `scan` names: the
// first with quantisation table 0, the others with table 1.
FrameHeader frame_for(const SamplingCandidate& sampling, const ScanHeader& scan, int width, int height);

// Puts the standard tables in place of the Huffman tables the scan needs and
// the parts lack; true when it put any.
bool fill_standard_huffman_tables(HeaderParts& parts);

// The sampling whose trial decode (with the parts' tables and scan header)
// covers the whole scan from `start`, and that decode (blocks kept).
struct SamplingFit {
  SamplingCandidate sampling;
  ScanTrial trial;
};
std::optional<SamplingFit> fit_sampling(ByteView data, std::int64_t start, const HeaderParts& parts,
                                        int restart_interval, const StopFlag& stop_flag = {});
// The trial layouts of every sampling the parts' scan header allows, built
// once for many starts.
struct SamplingTrials {
  explicit SamplingTrials(const HeaderParts& parts);
  std::vector<std::pair<SamplingCandidate, JpegLayout>> trials;
  // Each trial's block decoders, built with it.
  struct Decoders;
  std::shared_ptr<const Decoders> decoders;
};
std::optional<SamplingFit> fit_sampling(ByteView data, std::int64_t start, const SamplingTrials& samplings,
                                        int restart_interval, const StopFlag& stop_flag = {});

// The MCUs of every restart interval but the last, when they agree; the
// first interval counts only when the decode began at the scan's start.
std::optional<int> restart_interval_of(const ScanTrial& trial, bool first_is_whole);

// Completes `known` for the scan whose data begins at `start`; absent when a
// part the scan needs cannot be inferred. `known.scan` must be set.
std::optional<InferredHeader> infer_missing_parts(ByteView data, const HeaderParts& known,
                                                  std::int64_t start, const StopFlag& stop_flag = {});

// Width in MCUs that makes the luminance blocks of `trial` continue best
// from one MCU row to the next; absent when no width fits better than the
// blocks side by side.
std::optional<std::int64_t> estimate_mcus_per_line(const ScanTrial& trial, int h, int v,
                                                   const QuantValues& luma_quant);

// The IJG qualities (1..100) of the Annex K tables that fit the decoded
// blocks, luminance and chrominance (0 for grey): the DC steps are the
// largest that keep the block means, and the colours they give, inside
// 0..255; of the qualities with that luminance step, the one whose block
// boundaries are smoothest.
struct QualityEstimate {
  int luma = 0;
  int chroma = 0;
};
std::optional<QualityEstimate> estimate_quality(const ScanTrial& trial, const SamplingCandidate& sampling,
                                                std::optional<std::int64_t> mcus_per_line, bool colour);

// Puts IJG-scaled Annex K tables in place of the quantisation tables the
// frame names and the parts lack, and says so in the report.
void set_estimated_quant(HeaderParts& parts, const QualityEstimate& quality, InferenceReport& report);

}  // namespace jpeg_repair::detail
