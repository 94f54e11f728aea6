// Batch drivers: batch repair with fragment fallback (the desktop's road)
// and batch repair with partial fallback.
#include "jpeg_repair/batch.hpp"

#include <stdexcept>

namespace jpeg_repair {

// ===== Batch repair with fragment fallback =================================

BatchResults batch_repair_multi_fragment(ByteView, const std::vector<std::filesystem::path>&, const std::filesystem::path&, std::int64_t, const ProgressCallback&, const StopFlag&, const LogFn&, bool, bool) { throw std::logic_error("not implemented: batch_repair_multi_fragment"); }

// ===== Batch repair with partial fallback ==================================

BatchResults batch_repair(ByteView, const std::vector<std::filesystem::path>&, const std::filesystem::path&, const ProgressCallback&, const StopFlag&, const LogFn&, bool, std::optional<SearchRange>, bool, bool) { throw std::logic_error("not implemented: batch_repair"); }

}  // namespace jpeg_repair
