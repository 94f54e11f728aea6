// Repair strategies: the full-repair search and height sweep, the partial-
// boundary search, fragment recovery, single-file repair and camera RAW
// preview recovery.
#include "jpeg_repair/strategies.hpp"

#include <stdexcept>

namespace jpeg_repair {

// ===== Full-repair shift search and height sweep ===========================

std::optional<std::int64_t> find_best_shift(ByteView, ByteView, std::int64_t, const LogFn&, const StopFlag&) { throw std::logic_error("not implemented: find_best_shift"); }
SweepResult find_best_shift_with_height_sweep(ByteView, ByteView, int, int, std::int64_t, const LogFn&, const StopFlag&) { throw std::logic_error("not implemented: find_best_shift_with_height_sweep"); }

// ===== Partial-boundary search and partial save ============================

std::optional<std::int64_t> find_partial_shift(ByteView, ByteView, std::optional<SearchRange>, std::int64_t, int, double, const LogFn&, const StopFlag&) { throw std::logic_error("not implemented: find_partial_shift"); }
RepairResult repair_partial_intermittent(ByteView, const std::filesystem::path&, const std::filesystem::path&, std::optional<SearchRange>, std::optional<std::int64_t>, const LogFn&, const StopFlag&) { throw std::logic_error("not implemented: repair_partial_intermittent"); }
namespace detail {
void save_partial_as_valid_jpeg(ByteView, const std::filesystem::path&, int) { throw std::logic_error("not implemented: save_partial_as_valid_jpeg"); }
}  // namespace detail

// ===== Fragment recovery and stitching =====================================

std::vector<Fragment> find_all_fragments(ByteView, ByteView, std::int64_t, int, double, const LogFn&, const StopFlag&) { throw std::logic_error("not implemented: find_all_fragments"); }
std::optional<Image> merge_fragments(ByteView, ByteView, const std::vector<Fragment>&, Rgb) { throw std::logic_error("not implemented: merge_fragments"); }
RepairResult repair_multi_fragment(ByteView, const std::filesystem::path&, const std::filesystem::path&, std::int64_t, const LogFn&, const StopFlag&) { throw std::logic_error("not implemented: repair_multi_fragment"); }
namespace detail {
Image decode_fragment(ByteView, ByteView, std::int64_t, std::int64_t) { throw std::logic_error("not implemented: decode_fragment"); }
Image trim_to_real_rows(const Image&) { throw std::logic_error("not implemented: trim_to_real_rows"); }
}  // namespace detail

// ===== Single-file repair with a header ====================================

RepairResult repair_with_reference(ByteView, const std::filesystem::path&, const std::filesystem::path&, std::optional<std::int64_t>, const LogFn&, const StopFlag&, bool) { throw std::logic_error("not implemented: repair_with_reference"); }

// ===== Camera RAW preview recovery =========================================

RepairResult repair_raw_container(const std::filesystem::path&, const std::filesystem::path&, std::optional<ByteView>, std::optional<std::int64_t>, const LogFn&, const StopFlag&) { throw std::logic_error("not implemented: repair_raw_container"); }
BatchResults batch_repair_raw_containers(const std::vector<std::filesystem::path>&, const std::filesystem::path&, std::optional<ByteView>, const ProgressCallback&, const StopFlag&, const LogFn&) { throw std::logic_error("not implemented: batch_repair_raw_containers"); }

}  // namespace jpeg_repair
