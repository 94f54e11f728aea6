// Runs one repair batch off the GUI thread. Everything the GUI thread sees of
// the run arrives through queued signals carrying values; the only shared
// state while the thread runs is the atomic stop request.
#include "jpeg_repair_ui/jpeg_repair_worker.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <limits>
#include <utility>
#include <vector>

#include "jpeg_repair/batch.hpp"
#include "jpeg_repair/strategies.hpp"
#include "jpeg_repair_ui/path_text.hpp"

namespace {

// Narrows the engine's 64-bit counts to the int that the progress signal carries. Values outside
// the range stick to its ends instead of wrapping: 3,000,000,000 becomes 2,147,483,647 and -5
// becomes 0.
int to_int_count(std::int64_t value) {
  return static_cast<int>(std::clamp<std::int64_t>(value, 0, std::numeric_limits<int>::max()));
}

}  // namespace

// Builds the HeaderInfo while constructing, on the caller's thread, so an exception thrown there
// leaves the constructor and does not arrive through failed(). An absent header stays absent.
JpegRepairWorker::JpegRepairWorker(std::optional<jpeg_repair::Bytes> header,
                                   QStringList corrupted_paths, QString output_dir,
                                   bool raw_container, bool skip_full_search, bool recover_tail)
    : JpegRepairWorker(Parsed{},
                       header ? std::optional<jpeg_repair::HeaderInfo>(jpeg_repair::HeaderInfo(*header))
                              : std::nullopt,
                       std::move(corrupted_paths), std::move(output_dir), raw_container, skip_full_search,
                       recover_tail) {}

JpegRepairWorker::JpegRepairWorker(jpeg_repair::HeaderInfo header, QStringList corrupted_paths,
                                   QString output_dir, bool raw_container, bool skip_full_search,
                                   bool recover_tail)
    : JpegRepairWorker(Parsed{}, std::move(header), std::move(corrupted_paths), std::move(output_dir),
                       raw_container, skip_full_search, recover_tail) {}

// Both public constructors end here; the empty Parsed tag keeps this overload apart from the one
// taking optional bytes. The run's inputs become const members, so run() can read them without a
// lock while the GUI thread calls the getters.
JpegRepairWorker::JpegRepairWorker(Parsed, std::optional<jpeg_repair::HeaderInfo> header,
                                   QStringList corrupted_paths, QString output_dir,
                                   bool raw_container, bool skip_full_search, bool recover_tail)
    : QThread(nullptr),
      header_(std::move(header)),
      corrupted_paths_(std::move(corrupted_paths)),
      output_dir_(std::move(output_dir)),
      raw_container_(raw_container),
      skip_full_search_(skip_full_search),
      recover_tail_(recover_tail) {
  // A queued signal copies its arguments through Qt's meta-type system, so these types are
  // registered before the thread can emit any.
  qRegisterMetaType<jpeg_repair::BatchResults>();
  qRegisterMetaType<jpeg_repair::RepairResult>();
  qRegisterMetaType<std::filesystem::path>();
}

JpegRepairWorker::~JpegRepairWorker() {
  stop();
  // Blocks until run() has returned, while the members it reads still exist; returns at once if
  // the thread was never started.
  wait();
}

std::optional<jpeg_repair::Bytes> JpegRepairWorker::header() const {
  if (!header_) return std::nullopt;
  return jpeg_repair::Bytes(header_->bytes().begin(), header_->bytes().end());
}

// Relaxed order is enough because the flag publishes no other data. Nothing clears it, so a
// stopped worker cannot be reused for another run.
void JpegRepairWorker::stop() { stop_.store(true, std::memory_order_relaxed); }

void JpegRepairWorker::run() {
  const jpeg_repair::LogFn log = [this](const std::string& line) {
    emit log_message(QString::fromStdString(line));
  };
  const jpeg_repair::ProgressCallback progress_callback = [this](std::int64_t done,
                                                                 std::int64_t total) {
    emit progress(to_int_count(done), to_int_count(total));
  };
  const jpeg_repair::StopFlag stop_flag = [this] { return stop_requested(); };
  const jpeg_repair::ResultCallback result_callback = [this](const std::filesystem::path& input,
                                                             const jpeg_repair::RepairResult& result) {
    emit file_done(input, result);
  };

  std::vector<std::filesystem::path> paths;
  paths.reserve(static_cast<std::size_t>(corrupted_paths_.size()));
  for (const QString& path : corrupted_paths_) paths.push_back(jpeg_repair_ui::to_fs_path(path));
  const std::filesystem::path output_dir = jpeg_repair_ui::to_fs_path(output_dir_);

  jpeg_repair::BatchResults results;
  try {
    // Tested before the header because this mode accepts a missing one, passed as a null pointer.
    // Otherwise a RAW run without a header would land in the JPEG branch below.
    if (raw_container_) {
      results = jpeg_repair::batch_repair_raw_containers(paths, output_dir,
                                                         header_ ? &*header_ : nullptr,
                                                         progress_callback, stop_flag, log,
                                                         result_callback);
    } else if (!header_) {
      results = jpeg_repair::batch_repair_without_reference(paths, output_dir, progress_callback, stop_flag,
                                                            log, result_callback, {}, recover_tail_);
    } else {
      // The branch above has ruled out an empty header_, so it can be dereferenced. Only this call
      // receives skip_full_search_.
      results = jpeg_repair::batch_repair_multi_fragment(
          *header_, paths, output_dir, jpeg_repair::DEFAULT_MIN_CLEAN_RUN, progress_callback,
          stop_flag, log, skip_full_search_, /*height_sweep=*/true, recover_tail_, result_callback);
    }
  } catch (const std::exception& error) {
    emit failed(QString::fromStdString(error.what()));
    // Ends the run here so that finished_ok cannot follow failed.
    return;
  } catch (...) {
    // Catches what does not derive from std::exception, since an exception leaving run() would
    // terminate the process.
    emit failed(QStringLiteral("unexpected error"));
    return;
  }
  emit finished_ok(results);
}
