// The repair panel: the whole user interface of a repair run in one column.
// The user picks the header source, collects damaged files, chooses the
// output folder and starts or stops a run; the panel validates the inputs,
// obtains the header once for the run, hands everything to a
// JpegRepairWorker and presents the log, the results and a preview.
#pragma once

#include <QListWidget>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

#include "jpeg_repair/types.hpp"
#include "jpeg_repair_ui/jpeg_repair_worker.hpp"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QSpinBox;
class QTextEdit;

namespace jpeg_repair_ui {

// Item data role under which a result item carries its output path.
inline constexpr int OUTPUT_PATH_ROLE = Qt::UserRole;

namespace detail {

// The input list: accepts local files and folders dropped onto it.
class DropPathList : public QListWidget {
  Q_OBJECT

 public:
  explicit DropPathList(QWidget* parent = nullptr);

 signals:
  void paths_dropped(const QStringList& paths);

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
};

// The panel's column of controls inside its scroll area. Its height for a
// width is the smallest that shows every control whole, so the scroll area
// scrolls only below that and hands out any height above it.
class PanelContent : public QWidget {
  Q_OBJECT

 public:
  using QWidget::QWidget;
  int heightForWidth(int width) const override;
};

}  // namespace detail
}  // namespace jpeg_repair_ui

class JpegRepairPanel : public QWidget {
  Q_OBJECT

 public:
  explicit JpegRepairPanel(QWidget* parent = nullptr);
  // Closing the application during a run must not destroy a running thread
  // or cut an output short: the run is asked to stop and waited for.
  ~JpegRepairPanel() override;

  JpegRepairPanel(const JpegRepairPanel&) = delete;
  JpegRepairPanel& operator=(const JpegRepairPanel&) = delete;

  // The height that shows every control without scrolling at this width
  // (word-wrapped texts make it depend on the width).
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  // As wide as the widest row of controls beside a scroll bar: the panel
  // scrolls up and down, never sideways.
  QSize minimumSizeHint() const override;

  // The most recently started worker, or nullptr before the first run.
  JpegRepairWorker* worker() const { return worker_.get(); }

 protected:
  // Follows the preview label's resizing, to read the picture again at
  // its new size.
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void build_ui();
  void update_mode();
  void browse_reference();
  void add_corrupted_files();
  void add_corrupted_folder();
  void add_dropped_paths(const QStringList& paths);
  // Returns false (after a warning) when the folder could not be listed.
  bool append_folder_entries(const QString& folder);
  void auto_fill_output_dir(const QString& source_folder);
  // Creates the folder (and its parents) and writes it into the output
  // field; warns and returns false when it cannot be created.
  bool create_output_folder(const QString& folder);
  void remove_selected();
  void clear_corrupted();
  void browse_output_dir();
  void update_open_output();
  void open_output_dir();
  void open_result(QListWidgetItem* item);
  // Opens a folder or file the way the desktop opens it; warns when the
  // system cannot.
  void open_in_system(const QString& path);
  void start_repair();
  void stop_repair();
  void on_progress(int done, int total);
  void on_file_done(const std::filesystem::path& input, const jpeg_repair::RepairResult& result);
  // The result's log lines and its item in the results list.
  void show_result(const std::filesystem::path& input, const jpeg_repair::RepairResult& result);
  bool has_repaired_result() const;
  void on_done(const jpeg_repair::BatchResults& results);
  void on_failed(const QString& message);
  void on_result_selected(QListWidgetItem* current);
  void append_log(const QString& line);
  // Reads the file under preview_path_ scaled to the label and shows it.
  void show_preview_picture();
  void show_preview_text(const QString& text);
  void warn(const QString& title, const QString& text);

  QScrollArea* scroll_ = nullptr;
  jpeg_repair_ui::detail::PanelContent* content_ = nullptr;
  QCheckBox* raw_container_checkbox_ = nullptr;
  QCheckBox* skip_full_search_checkbox_ = nullptr;
  QCheckBox* recover_tail_checkbox_ = nullptr;
  QRadioButton* own_radio_ = nullptr;
  QRadioButton* ref_radio_ = nullptr;
  QRadioButton* noref_radio_ = nullptr;
  QButtonGroup* source_group_ = nullptr;
  QWidget* ref_row_widget_ = nullptr;
  QLineEdit* ref_path_input_ = nullptr;
  QWidget* noref_row_widget_ = nullptr;
  QSpinBox* width_spin_ = nullptr;
  QSpinBox* height_spin_ = nullptr;
  QComboBox* subsampling_combo_ = nullptr;
  QSpinBox* quality_spin_ = nullptr;
  QCheckBox* progressive_checkbox_ = nullptr;
  QLabel* noref_hint_ = nullptr;
  jpeg_repair_ui::detail::DropPathList* corrupted_list_ = nullptr;
  QLineEdit* out_path_input_ = nullptr;
  QPushButton* open_output_btn_ = nullptr;
  QPushButton* repair_btn_ = nullptr;
  QPushButton* stop_btn_ = nullptr;
  QProgressBar* progress_bar_ = nullptr;
  QTextEdit* log_ = nullptr;
  QWidget* results_box_ = nullptr;
  QListWidget* results_list_ = nullptr;
  QLabel* preview_label_ = nullptr;
  bool log_empty_ = true;
  // Results of the current run already in the results list.
  std::size_t results_shown_ = 0;
  // Whether the log's view was at its last line before the newest ones.
  bool log_at_end_ = true;
  // The file the preview shows, empty while it shows a text.
  QString preview_path_;
  QTimer preview_timer_;

  std::unique_ptr<JpegRepairWorker> worker_;
};
