// The machine-readable report of a run: one JSON object per input, in input
// order, written with nlohmann-json. Every text is valid UTF-8 whatever the
// file names hold; a path that is not UTF-8 is also given byte for byte, in
// base64, so a script can still find the file.
//
// Fields of each object (README, "The command line", lists them for users):
//   input_path, input_path_base64 (only when the path is not UTF-8), status,
//   repaired, output_path, output_path_base64 (likewise), shift_used, notes,
//   header_source, rebuilt_header (null unless the photo's own header was
//   rebuilt: salvaged, from_reference, estimated, width, height, sampling,
//   restart_interval, quality, chroma_quality; values not estimated are null),
//   partial (null unless only part of the picture came back: mcus_recovered,
//   mcus_total, rows_estimated as [first, last] MCU rows counted from 1,
//   colours_estimated).
// A new field is one line in report.cpp's result_object.
#pragma once

#include <string>
#include <string_view>

#include "jpeg_repair/types.hpp"

namespace jpeg_repair::frontend {

// The file's outcome in one word: "repaired", "partial" (repaired, but
// only the parts of the picture whose data survived), "failed", "stopped"
// (the run's stop cut its work short) or "not_tried" (the run ended before
// it).
std::string_view result_status(const RepairResult& result);

// The result a front end lists for a file the run never started.
RepairResult not_tried_result(std::string note = "Not tried: the run was stopped.");

// The report: a JSON array with one object per line.
std::string results_json(const BatchResults& results, const std::string& header_source);

bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace jpeg_repair::frontend
