// Building the scan task of a header.
#include "jpeg_repair/validation/scan_task.hpp"

#include "jpeg_repair/validation/huffman_progressive.hpp"

namespace jpeg_repair::detail {

ScanTask make_task(const HeaderInfo& header) {
  ScanTask task;
  const bool progressive = header.progressive();
  const JpegLayout* layout = header.layout();
  if (!layout || !layout->scan_components) return task;
  task.total_mcus = layout->total_mcus;
  task.restart_interval = layout->restart_interval;
  if (progressive) {
    // A progressive header whose first scan cannot begin a legal
    // progression rejects every candidate.
    task.progressive = ProgressiveValidator::for_header(header);
    if (!task.progressive) return task;
    task.kind = ScanTask::Kind::progressive;
    // The first scan is a DC first scan. Its units are the layout's MCUs
    // when it interleaves components, or when a lone component's blocks are
    // the MCUs (a frame whose sampling factors are all 1).
    const bool mcus_are_units =
        layout->scan_components->size() > 1 || (layout->h_max == 1 && layout->v_max == 1);
    if (!mcus_are_units) return task;
    task.plan = build_plan(*layout->scan_components, layout->by_id, layout->dc_lookup, layout->ac_lookup, true);
    task.fit_possible = task.plan.has_value();
    return task;
  }
  if (layout->dc_lookup.empty() || layout->ac_lookup.empty()) return task;
  task.kind = ScanTask::Kind::decode;
  task.plan = build_plan(*layout->scan_components, layout->by_id, layout->dc_lookup, layout->ac_lookup, false);
  task.fit_possible = true;
  return task;
}

}  // namespace jpeg_repair::detail
