// The background thread of a repair run. One worker runs exactly one batch
// of the engine on its own thread, turns the engine's log, progress and stop
// callbacks into Qt signals and an atomic stop request, and hands each file's
// result as soon as it is final, then the batch's result list (or the text
// of the error that ended it), back by value.
#pragma once

#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <filesystem>
#include <optional>

#include "jpeg_repair/header/header_info.hpp"
#include "jpeg_repair/types.hpp"

Q_DECLARE_METATYPE(jpeg_repair::BatchResults)
Q_DECLARE_METATYPE(jpeg_repair::RepairResult)
Q_DECLARE_METATYPE(std::filesystem::path)

class JpegRepairWorker : public QThread {
  Q_OBJECT

 public:
  // Without a header, camera RAW mode brings back only intact embedded
  // previews, and JPEG mode repairs each photo with its own header, rebuilt
  // from what survived and completed from its data.
  JpegRepairWorker(std::optional<jpeg_repair::Bytes> header, QStringList corrupted_paths,
                   QString output_dir, bool raw_container = false, bool skip_full_search = false,
                   bool recover_tail = true);
  // The same with the header as the run parsed it.
  JpegRepairWorker(jpeg_repair::HeaderInfo header, QStringList corrupted_paths, QString output_dir,
                   bool raw_container = false, bool skip_full_search = false, bool recover_tail = true);
  // Destroying a running QThread aborts the process, so a worker that is
  // still busy is asked to stop and waited for first.
  ~JpegRepairWorker() override;

  JpegRepairWorker(const JpegRepairWorker&) = delete;
  JpegRepairWorker& operator=(const JpegRepairWorker&) = delete;

  // Requests the end of the run and returns at once. The batch notices it at
  // its next stop check (before each file, and before each candidate shift,
  // trial height and fragment inside the searches).
  void stop();
  bool stop_requested() const { return stop_.load(std::memory_order_relaxed); }

  std::optional<jpeg_repair::Bytes> header() const;
  const QStringList& corrupted_paths() const { return corrupted_paths_; }
  const QString& output_dir() const { return output_dir_; }
  bool raw_container() const { return raw_container_; }
  bool skip_full_search() const { return skip_full_search_; }
  bool recover_tail() const { return recover_tail_; }

 signals:
  // Exactly one of finished_ok and failed is emitted per run, after every
  // progress, log_message and file_done of that run.
  void finished_ok(const jpeg_repair::BatchResults& results);
  void failed(const QString& message);
  void progress(int done, int total);
  void log_message(const QString& line);
  // One file's result, as soon as it is final (before that file's
  // progress); finished_ok later carries it again in the whole list.
  void file_done(const std::filesystem::path& input, const jpeg_repair::RepairResult& result);

 protected:
  void run() override;

 private:
  struct Parsed {};
  JpegRepairWorker(Parsed, std::optional<jpeg_repair::HeaderInfo> header, QStringList corrupted_paths,
                   QString output_dir, bool raw_container, bool skip_full_search, bool recover_tail);

  // Parsed once, for every file of the run.
  const std::optional<jpeg_repair::HeaderInfo> header_;
  const QStringList corrupted_paths_;
  const QString output_dir_;
  const bool raw_container_;
  const bool skip_full_search_;
  const bool recover_tail_;
  std::atomic<bool> stop_{false};
};
