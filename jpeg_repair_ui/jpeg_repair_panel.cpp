// The repair panel's widgets and behaviour. All of it runs on the GUI
// thread; the batch itself runs in a JpegRepairWorker whose signals arrive
// here as queued calls, in the order they were emitted.
#include "jpeg_repair_ui/jpeg_repair_panel.hpp"

#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTextCursor>
#include <QTextEdit>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <utility>
#include <vector>

#include "jpeg_repair/frontend.hpp"
#include "jpeg_repair_ui/path_text.hpp"
#include "jpeg_repair_ui/preview_image.hpp"
#include "jpeg_repair_ui/wrapping_button.hpp"

namespace jpeg_repair_ui {
namespace {

namespace fs = std::filesystem;

// Shown as rich text by info_label in build_ui, so tags such as <b> and <br> take effect here.
// Plain "&" or "<" added to this text would have to be written as entities.
const char* const INFO_TEXT =
    "Fixes photos that won't open because their header is corrupted or encrypted, as long as "
    "the actual picture data after it survived intact.<br><b>Best:</b> a working reference "
    "photo from the same camera/app, ideally the same resolution and settings, to borrow a "
    "good header from. <b>No reference photo?</b> Use the standard-structure option below "
    "instead -- it works for most cameras/phones, but colors/sharpness may be slightly off "
    "since the exact original quality setting isn't known.<br><b>If corruption reaches past "
    "the header</b> into the picture data itself (e.g. ransomware that corrupts a couple of "
    "scattered chunks, not just the header), Repair automatically falls back to recovering "
    "and stitching together every salvageable piece it can find -- no extra steps needed, "
    "but check the result looks right, since the seam positions between pieces aren't "
    "verified. <b>Less reliable for:</b> \"progressive\" JPEGs (common for photos re-saved by "
    "messaging apps) -- always check the result looks right, and prefer a real reference "
    "photo for these if you have one.";

const char* const RAW_TEXT =
    "These are camera RAW files (Sony ARW, CR2, NEF, DNG, etc.) -- including ones ransomware "
    "renamed to .jpg";
const char* const RAW_TOOLTIP =
    "Camera RAW formats embed a full JPEG preview photo alongside the actual raw sensor "
    "data. When ransomware only encrypts the start of a file, that embedded preview is very "
    "often left completely intact even though the outer file won't open -- this mode finds "
    "and extracts it directly first, with no repair needed at all in that case. Only falls "
    "back to header-replacement repair (using the reference/no-reference option below) if "
    "the preview itself turns out damaged too."
    "\n"
    "This recovers the embedded preview photo, not the full-resolution raw sensor data -- "
    "there's no way to verify a repair against raw pixel data the way there is for JPEG's "
    "own marker structure.";

const char* const FAST_TEXT =
    "Fast mode -- skip the slow full-repair search and go straight to fragment recovery "
    "(uncheck only if you specifically want the slower, pixel-exact search tried first)";
const char* const FAST_TOOLTIP =
    "Checked by default because the full-repair search can take several minutes PER FILE "
    "before giving up when it's genuinely impossible for these files (e.g. ransomware that "
    "corrupts several scattered chunks instead of just the header --  confirmed to be the "
    "common case for this business's real caseload), while the fragment-recovery fallback "
    "below reaches the same result in about 1 second per file. Uncheck this only if you "
    "specifically want the full, pixel-exact search attempted first -- it still "
    "automatically falls back to fragment recovery if that fails, it just takes longer to "
    "get there.";
const char* const TAIL_TEXT =
    "Recover the intact parts of photos that nothing repairs (encrypted in place at the start or "
    "in chunks, or cut off): partial copies, the lost parts grey";
const char* const TAIL_TOOLTIP =
    "For files that no full repair and no fragment repairs. Photo ransomware often encrypts the "
    "first 150 KB of each file in place, or a few chunks further in, and disks and interrupted "
    "copies leave zeroed chunks or a missing end: no header makes a whole photo of such a file, "
    "but every intact stretch of it is still the photo's own data. With this option each is "
    "decoded and put back at its place in the picture, without recompression; the lost parts "
    "are filled with flat grey. Such a copy is a partial recovery, not a repair: keep the "
    "original. Without restart markers in the photo the brightness and colour of the stretches "
    "after the damage have to be estimated and may be slightly off.";

const char* const QUALITY_TOOLTIP =
    "Confirmed by testing against several real camera photos that decoded color accuracy "
    "improves sharply up to 96 and doesn't improve further above it -- most phone/camera "
    "photos are saved at a high \"fine\" quality like this, not the lower quality common in "
    "web images. Lower this only if you have a specific reason to believe this camera used a "
    "lower quality setting.";

const char* const PROGRESSIVE_TEXT =
    "Photo came from a messaging app (WhatsApp/Telegram/etc.), not straight off a camera";
const char* const PROGRESSIVE_TOOLTIP =
    "These are often re-compressed as \"progressive\" JPEGs, a different internal structure "
    "than most cameras use. Automatic matching is noticeably less reliable for progressive "
    "photos either way -- always check the result looks right.";

const char* const NOREF_HINT =
    "Enter the photo's exact pixel dimensions (check another photo from the same "
    "phone/camera, or the phone's camera settings, for this) -- width matters most, since a "
    "wrong width scrambles the whole image. If height is off by a bit, Repair automatically "
    "retries nearby heights on its own (confirmed necessary on a real batch where every "
    "photo from the same camera turned out a slightly different true height), so don't worry "
    "about getting height exactly right. Subsampling and quality only affect color/sharpness "
    "accuracy, not whether it opens.";

// Qt's filter syntax: a label, then the patterns in parentheses, separated by spaces. The dialogs
// join two such strings with ";;" and name one of them as preselected, which works because both
// places use the identical text.
const char* const PHOTO_FILTER =
    "Photos and RAW files (*.jpg *.jpeg *.arw *.cr2 *.cr3 *.nef *.dng *.orf *.raf *.rw2 *.pef "
    "*.srw *.x3f)";
const char* const ALL_FILES_FILTER = "All files (*.*)";

const char* const PREVIEW_STYLE = "QLabel { background: #202020; color: #999; border: 1px solid #444; }";

const char* const NOTHING_REPAIRED = "No files were successfully repaired -- nothing to preview.";

// A resized preview is read again once the size has settled for this long.
constexpr int PREVIEW_RESIZE_DELAY_MS = 80;
// Heights below which the input list and the log stop being useful; above
// them they share the window's spare height with the preview.
constexpr int CORRUPTED_LIST_MIN_ROWS = 3;
constexpr int LOG_MIN_LINES = 6;

// Above its minimum height a widget gets its stretch factor's share of the
// height, whatever its own preferred height.
void share_spare_height(QWidget* widget) {
  // Only the vertical half of the policy is replaced, so the widget keeps its horizontal
  // behaviour. Ignored drops the size hint but not the minimum height, which is why callers set a
  // minimum of their own for the list and the log.
  QSizePolicy policy = widget->sizePolicy();
  policy.setVerticalPolicy(QSizePolicy::Ignored);
  widget->setSizePolicy(policy);
}

// The height of a list or text view that shows `lines` lines of its font.
int lines_high(const QAbstractScrollArea* view, int lines) {
  // Line spacing times lines, plus the frame at top and bottom and 4 pixels of slack. With a
  // spacing of 17 and a frame of 1, three lines give 3 * 17 + 2 + 4 = 57 pixels. The view's
  // current font is measured once, when this is called.
  return lines * view->fontMetrics().lineSpacing() + 2 * view->frameWidth() + 4;
}

// The message is decoded as UTF-8, which is what QString::fromStdString expects.
QString error_text(const std::exception& error) { return QString::fromStdString(error.what()); }

// Passing the owner to the constructor installs the layout on it, so the owner must not have a
// layout yet. Zero margins make the row line up with the widgets placed directly in the column.
QHBoxLayout* bare_row(QWidget* owner) {
  auto* row = new QHBoxLayout(owner);
  row->setContentsMargins(0, 0, 0, 0);
  return row;
}

// One local file among the URLs is enough to accept a drag; dropEvent then leaves out the rest. A
// drop of a web link and a file therefore adds the file, while a drop of links alone is refused.
// Missing MIME data counts as no files.
bool is_local_drop(const QMimeData* mime) {
  if (mime == nullptr || !mime->hasUrls()) return false;
  const QList<QUrl> urls = mime->urls();
  return std::any_of(urls.begin(), urls.end(), [](const QUrl& url) { return url.isLocalFile(); });
}

}  // namespace

namespace detail {

DropPathList::DropPathList(QWidget* parent) : QListWidget(parent) {
  setAcceptDrops(true);
  // DropOnly keeps the rows from being dragged out or rearranged by dragging, while files from
  // outside can still be dropped in.
  setDragDropMode(QAbstractItemView::DropOnly);
}

void DropPathList::dragEnterEvent(QDragEnterEvent* event) {
  if (is_local_drop(event->mimeData())) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

// Answered here as well as on entering, because the base class judges a move by the MIME types its
// model accepts and could refuse a position that dragEnterEvent had already allowed.
void DropPathList::dragMoveEvent(QDragMoveEvent* event) {
  if (is_local_drop(event->mimeData())) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

// The base class is not called, so nothing is inserted into the list at this point. The paths go
// out through paths_dropped, and the panel's add_dropped_paths decides what a file and what a
// folder add.
void DropPathList::dropEvent(QDropEvent* event) {
  if (!is_local_drop(event->mimeData())) {
    event->ignore();
    return;
  }
  QStringList paths;
  for (const QUrl& url : event->mimeData()->urls()) {
    if (url.isLocalFile()) paths.append(url.toLocalFile());
  }
  event->acceptProposedAction();
  emit paths_dropped(paths);
}

// Uses the smallest height the layout can take at this width, not the preferred one. Wrapped texts
// count with the lines they need, the stretching views with their minimum, so scrolling starts
// only when the column can shrink no further. A layout must already be installed, which build_ui
// does right after creating the widget.
int PanelContent::heightForWidth(int width) const { return layout()->totalMinimumHeightForWidth(width); }

}  // namespace detail
}  // namespace jpeg_repair_ui

using jpeg_repair_ui::to_fs_path;
using jpeg_repair_ui::WrappingCheckBox;
using jpeg_repair_ui::WrappingRadioButton;
using jpeg_repair_ui::to_qstring;

JpegRepairPanel::JpegRepairPanel(QWidget* parent) : QWidget(parent) { build_ui(); }

// The frame takes room from the content on both sides, so it is subtracted before asking the
// content and added back to the answer. Relies on scroll_ and content_, which build_ui sets in the
// constructor.
int JpegRepairPanel::heightForWidth(int width) const {
  const int frame = 2 * scroll_->frameWidth();
  return content_->heightForWidth(width - frame) + frame;
}

QSize JpegRepairPanel::minimumSizeHint() const {
  // The rows hidden in one header-source mode count too: switching modes
  // must not make the column wider than the window.
  const QLayout* column = content_->layout();
  int widest = 0;
  for (int i = 0; i < column->count(); ++i) {
    const QLayoutItem* item = column->itemAt(i);
    const QWidget* row = item->widget();
    // A layout item reports a size of zero while its widget is hidden, so the widget is asked
    // directly. The larger of its hint and its explicit minimum width counts. Nested layouts have
    // no widget and answer through the item.
    widest = std::max(widest, row != nullptr ? std::max(row->minimumSizeHint().width(), row->minimumWidth())
                                             : item->minimumSize().width());
  }
  const QMargins margins = column->contentsMargins();
  const int frame = 2 * scroll_->frameWidth();
  // The vertical scroll bar's width is reserved even while the bar is hidden, so that its
  // appearance does not cut into the rows. A widest row of 640, margins of 9 and 9, no frame and a
  // bar of 16 give 674. The height stays the base class's, since the column can scroll vertically.
  return {widest + margins.left() + margins.right() + frame + scroll_->verticalScrollBar()->sizeHint().width(),
          QWidget::minimumSizeHint().height()};
}

// A QThread must not be destroyed while it runs. The members are destroyed after this body, so the
// worker is asked to stop and then waited for here; the wait blocks the GUI thread until run() has
// returned.
JpegRepairPanel::~JpegRepairPanel() {
  if (worker_) {
    worker_->stop();
    worker_->wait();
  }
}

void JpegRepairPanel::build_ui() {
  using namespace jpeg_repair_ui;
  // Every control sits in a scroll area: on a screen shorter than the
  // column the whole column stays reachable, nothing squeezed below the
  // room it needs.
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName("panel_scroll");
  scroll_->setFrameShape(QFrame::NoFrame);
  // Makes the content follow the viewport's size. Without it the column would keep a size of its
  // own, and the stretch factors of the list, the log and the results would have no spare height
  // to share.
  scroll_->setWidgetResizable(true);
  outer->addWidget(scroll_);
  // Created without a parent: scroll_ takes ownership at the end of build_ui. Widgets made with
  // the panel as parent move under this one when they are added to its layout.
  content_ = new detail::PanelContent;
  content_->setObjectName("panel_content");
  auto* layout = new QVBoxLayout(content_);

  auto* info = new QLabel(QString::fromUtf8(INFO_TEXT), this);
  info->setObjectName("info_label");
  info->setTextFormat(Qt::RichText);
  info->setWordWrap(true);
  layout->addWidget(info);

  raw_container_checkbox_ = new WrappingCheckBox(QString::fromUtf8(RAW_TEXT), this);
  raw_container_checkbox_->setObjectName("raw_container_checkbox");
  raw_container_checkbox_->setToolTip(QString::fromUtf8(RAW_TOOLTIP));
  layout->addWidget(raw_container_checkbox_);

  skip_full_search_checkbox_ = new WrappingCheckBox(QString::fromUtf8(FAST_TEXT), this);
  skip_full_search_checkbox_->setObjectName("skip_full_search_checkbox");
  skip_full_search_checkbox_->setToolTip(QString::fromUtf8(FAST_TOOLTIP));
  skip_full_search_checkbox_->setChecked(true);
  layout->addWidget(skip_full_search_checkbox_);

  recover_tail_checkbox_ = new WrappingCheckBox(QString::fromUtf8(TAIL_TEXT), this);
  recover_tail_checkbox_->setObjectName("recover_tail_checkbox");
  recover_tail_checkbox_->setToolTip(QString::fromUtf8(TAIL_TOOLTIP));
  recover_tail_checkbox_->setChecked(true);
  layout->addWidget(recover_tail_checkbox_);
  // Camera RAW files go through the preview extraction, which has no tail
  // recovery: the box would change nothing there.
  connect(raw_container_checkbox_, &QCheckBox::toggled, recover_tail_checkbox_,
          [this](bool raw) { recover_tail_checkbox_->setEnabled(!raw); });

  auto* source_box = new QGroupBox(QStringLiteral("Header source (used only if direct extraction isn't enough)"), this);
  source_box->setObjectName("header_source_group");
  auto* source_layout = new QVBoxLayout(source_box);
  // The three buttons share source_box as parent, which makes Qt treat them as one exclusive
  // group. start_repair depends on that: when neither of the first two is checked, it takes the
  // standard structure.
  own_radio_ = new WrappingRadioButton(
      QStringLiteral("Rebuild each photo's header from what survived (no reference)"), source_box);
  own_radio_->setObjectName("own_radio");
  ref_radio_ = new WrappingRadioButton(QStringLiteral("Use a reference photo (most accurate)"), source_box);
  ref_radio_->setObjectName("ref_radio");
  noref_radio_ = new WrappingRadioButton(
      QStringLiteral("No reference available -- use standard JPEG structure (best-effort)"), source_box);
  noref_radio_->setObjectName("noref_radio");
  ref_radio_->setChecked(true);
  source_layout->addWidget(own_radio_);
  source_layout->addWidget(ref_radio_);
  source_layout->addWidget(noref_radio_);
  layout->addWidget(source_box);

  ref_row_widget_ = new QWidget(this);
  ref_row_widget_->setObjectName("ref_row_widget");
  {
    auto* row = bare_row(ref_row_widget_);
    row->addWidget(new QLabel(QStringLiteral("Reference:"), ref_row_widget_));
    ref_path_input_ = new QLineEdit(ref_row_widget_);
    ref_path_input_->setObjectName("ref_path_input");
    ref_path_input_->setPlaceholderText(QStringLiteral("Select a known-good reference photo..."));
    row->addWidget(ref_path_input_);
    auto* browse = new QPushButton(QStringLiteral("Browse..."), ref_row_widget_);
    browse->setObjectName("ref_browse_btn");
    connect(browse, &QPushButton::clicked, this, &JpegRepairPanel::browse_reference);
    row->addWidget(browse);
  }
  layout->addWidget(ref_row_widget_);

  noref_row_widget_ = new QWidget(this);
  noref_row_widget_->setObjectName("noref_row_widget");
  {
    auto* row = bare_row(noref_row_widget_);
    // The range has to be set before the value. A new QSpinBox spans 0 to 99, so setting 4000
    // first would leave the width at 99.
    auto spin = [&](const char* name, int minimum, int maximum, int value) {
      auto* box = new QSpinBox(noref_row_widget_);
      box->setObjectName(QString::fromLatin1(name));
      box->setRange(minimum, maximum);
      box->setValue(value);
      return box;
    };
    row->addWidget(new QLabel(QStringLiteral("Width:"), noref_row_widget_));
    width_spin_ = spin("width_spin", 1, 100000, 4000);
    row->addWidget(width_spin_);
    row->addWidget(new QLabel(QStringLiteral("Height:"), noref_row_widget_));
    height_spin_ = spin("height_spin", 1, 100000, 3000);
    row->addWidget(height_spin_);
    row->addWidget(new QLabel(QStringLiteral("Subsampling:"), noref_row_widget_));
    subsampling_combo_ = new QComboBox(noref_row_widget_);
    subsampling_combo_->setObjectName("subsampling_combo");
    // The bare subsampling name must come first and be followed by a space or the end of the text,
    // because start_repair passes on what stands before the first space.
    subsampling_combo_->addItems({QStringLiteral("4:2:0 (most common)"), QStringLiteral("4:2:2"),
                                  QStringLiteral("4:4:4")});
    subsampling_combo_->setCurrentIndex(0);
    row->addWidget(subsampling_combo_);
    row->addWidget(new QLabel(QStringLiteral("Quality guess:"), noref_row_widget_));
    quality_spin_ = spin("quality_spin", 1, 100, 96);
    quality_spin_->setToolTip(QString::fromUtf8(QUALITY_TOOLTIP));
    row->addWidget(quality_spin_);
    row->addStretch();
  }
  layout->addWidget(noref_row_widget_);

  progressive_checkbox_ = new WrappingCheckBox(QString::fromUtf8(PROGRESSIVE_TEXT), this);
  progressive_checkbox_->setObjectName("progressive_checkbox");
  progressive_checkbox_->setToolTip(QString::fromUtf8(PROGRESSIVE_TOOLTIP));
  layout->addWidget(progressive_checkbox_);

  noref_hint_ = new QLabel(QString::fromUtf8(NOREF_HINT), this);
  noref_hint_->setObjectName("noref_hint");
  noref_hint_->setWordWrap(true);
  layout->addWidget(noref_hint_);

  // Called once by hand: ref_radio_ was checked before the signals were connected, so no toggle
  // would set the starting visibility. It must come after the rows, the checkbox and the hint it
  // shows or hides have been created.
  update_mode();
  // own_radio_ needs no connection. Choosing it unchecks one of the other two, whose toggled
  // signal runs update_mode. A change between the other two runs it twice, which does no harm, as
  // it merely reads the buttons and sets visibility from them.
  connect(ref_radio_, &QRadioButton::toggled, this, &JpegRepairPanel::update_mode);
  connect(noref_radio_, &QRadioButton::toggled, this, &JpegRepairPanel::update_mode);

  {
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(QStringLiteral("Corrupted photo(s):"), this));
    auto button = [&](const QString& text, const char* name, void (JpegRepairPanel::*slot)()) {
      auto* b = new QPushButton(text, this);
      b->setObjectName(QString::fromLatin1(name));
      connect(b, &QPushButton::clicked, this, slot);
      row->addWidget(b);
    };
    button(QStringLiteral("Add file(s)..."), "add_files_btn", &JpegRepairPanel::add_corrupted_files);
    button(QStringLiteral("Add folder..."), "add_folder_btn", &JpegRepairPanel::add_corrupted_folder);
    button(QStringLiteral("Remove selected"), "remove_selected_btn", &JpegRepairPanel::remove_selected);
    button(QStringLiteral("Clear"), "clear_btn", &JpegRepairPanel::clear_corrupted);
    row->addStretch();
    layout->addLayout(row);
  }

  corrupted_list_ = new jpeg_repair_ui::detail::DropPathList(this);
  corrupted_list_->setObjectName("corrupted_list");
  corrupted_list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  connect(corrupted_list_, &jpeg_repair_ui::detail::DropPathList::paths_dropped, this, &JpegRepairPanel::add_dropped_paths);
  corrupted_list_->setMinimumHeight(jpeg_repair_ui::lines_high(corrupted_list_, jpeg_repair_ui::CORRUPTED_LIST_MIN_ROWS));
  jpeg_repair_ui::share_spare_height(corrupted_list_);
  layout->addWidget(corrupted_list_, 1);

  {
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(QStringLiteral("Save to:"), this));
    out_path_input_ = new QLineEdit(this);
    out_path_input_->setObjectName("out_path_input");
    out_path_input_->setPlaceholderText(QStringLiteral("Select an output folder for the repaired copies..."));
    row->addWidget(out_path_input_);
    auto* browse = new QPushButton(QStringLiteral("Browse..."), this);
    browse->setObjectName("out_browse_btn");
    connect(browse, &QPushButton::clicked, this, &JpegRepairPanel::browse_output_dir);
    row->addWidget(browse);
    open_output_btn_ = new QPushButton(QStringLiteral("Open folder"), this);
    open_output_btn_->setObjectName("open_output_btn");
    open_output_btn_->setToolTip(QStringLiteral("Show the output folder in the file manager"));
    connect(open_output_btn_, &QPushButton::clicked, this, &JpegRepairPanel::open_output_dir);
    row->addWidget(open_output_btn_);
    connect(out_path_input_, &QLineEdit::textChanged, this, &JpegRepairPanel::update_open_output);
    // The field starts empty and textChanged reports changes alone, so the button's first state is
    // set here. show_result calls this again, because a run can create the folder without the text
    // changing.
    update_open_output();
    layout->addLayout(row);
  }

  {
    auto* row = new QHBoxLayout;
    repair_btn_ = new QPushButton(QStringLiteral("Repair"), this);
    repair_btn_->setObjectName("repair_btn");
    // Drawn as the default button, and Enter in a text field presses it
    // (see keyPressEvent), as in a dialog.
    repair_btn_->setDefault(true);
    connect(repair_btn_, &QPushButton::clicked, this, &JpegRepairPanel::start_repair);
    stop_btn_ = new QPushButton(QStringLiteral("Stop"), this);
    stop_btn_->setObjectName("stop_btn");
    stop_btn_->setEnabled(false);
    connect(stop_btn_, &QPushButton::clicked, this, &JpegRepairPanel::stop_repair);
    row->addWidget(repair_btn_);
    row->addWidget(stop_btn_);
    layout->addLayout(row);
  }

  progress_bar_ = new QProgressBar(this);
  progress_bar_->setObjectName("progress_bar");
  progress_bar_->hide();
  layout->addWidget(progress_bar_);

  log_ = new QTextEdit(this);
  log_->setObjectName("log");
  log_->setReadOnly(true);
  log_->setAcceptRichText(false);
  log_->setMinimumHeight(jpeg_repair_ui::lines_high(log_, jpeg_repair_ui::LOG_MIN_LINES));
  // New lines keep the log at its end only while the user has left it
  // there; scrolled up to read, it stays where it was.
  {
    QScrollBar* bar = log_->verticalScrollBar();
    // Growing text raises the maximum without moving the value, so log_at_end_ still holds the
    // answer from before the growth when rangeChanged arrives. With the value at 200 of 200 and a
    // new maximum of 217, the bar moves to 217; had the user scrolled to 150, the flag would be
    // false and the bar would stay.
    connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) { log_at_end_ = value >= bar->maximum(); });
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
      if (log_at_end_) bar->setValue(maximum);
    });
  }
  jpeg_repair_ui::share_spare_height(log_);
  layout->addWidget(log_, 1);

  auto* results_box = new QGroupBox(QStringLiteral("Results (select a repaired file to preview it)"), this);
  results_box->setObjectName("results_group");
  results_box_ = results_box;
  {
    auto* row = new QHBoxLayout(results_box);
    results_list_ = new QListWidget(results_box);
    results_list_->setObjectName("results_list");
    results_list_->setSelectionMode(QAbstractItemView::SingleSelection);
    results_list_->setMaximumWidth(280);
    // The signal also carries the previously current item, which the selection handler has no use
    // for. Selection by mouse, by keyboard and by show_result's setCurrentItem all arrive through
    // this one connection.
    connect(results_list_, &QListWidget::currentItemChanged, this,
            [this](QListWidgetItem* current, QListWidgetItem*) { on_result_selected(current); });
    // Double-click (or Enter) opens a repaired photo in the system's viewer.
    connect(results_list_, &QListWidget::itemActivated, this, &JpegRepairPanel::open_result);
    row->addWidget(results_list_);
    preview_label_ = new QLabel(QStringLiteral("Select a repaired file above to preview it here."), results_box);
    preview_label_->setObjectName("preview_label");
    preview_label_->setAlignment(Qt::AlignCenter);
    // With the size policy ignored below, this minimum is what keeps the preview, and with it the
    // results box, from being squeezed to nothing.
    preview_label_->setMinimumSize(320, 320);
    preview_label_->setWordWrap(true);
    preview_label_->setStyleSheet(QString::fromLatin1(PREVIEW_STYLE));
    // The picture follows the label's size, never the other way round.
    preview_label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    preview_label_->installEventFilter(this);
    row->addWidget(preview_label_, 1);
  }
  jpeg_repair_ui::share_spare_height(results_box);
  // The stretch factors are 1 for the input list, 1 for the log and 2 here. Of 800 pixels between
  // them the results get 400 and the others 200 each, as long as that respects their minimum
  // heights.
  layout->addWidget(results_box, 2);
  // Done last, when the layout is complete, since QScrollArea needs the widget's layout in place
  // before it takes the widget. From here on scroll_ owns content_.
  scroll_->setWidget(content_);

  // Single shot with a restart on each resize: resizes at 0, 30 and 60 ms lead to one read at
  // about 140 ms instead of three while the window is being dragged.
  preview_timer_.setSingleShot(true);
  preview_timer_.setInterval(jpeg_repair_ui::PREVIEW_RESIZE_DELAY_MS);
  connect(&preview_timer_, &QTimer::timeout, this, &JpegRepairPanel::show_preview_picture);
}

// Watches the label for size changes while a picture is shown; an empty preview_path_ means the
// label holds text, which needs no new read. The event is passed on rather than consumed, so the
// label still handles its own resize.
bool JpegRepairPanel::eventFilter(QObject* watched, QEvent* event) {
  if (watched == preview_label_ && event->type() == QEvent::Resize && !preview_path_.isEmpty()) {
    preview_timer_.start();
  }
  return QWidget::eventFilter(watched, event);
}

// Shows the rows that belong to the checked header source. Hidden fields keep their contents, so
// switching back and forth loses nothing the user has entered.
void JpegRepairPanel::update_mode() {
  // The photo's own header needs neither a reference nor the standard
  // structure's settings.
  const bool reference = ref_radio_->isChecked();
  const bool standard = noref_radio_->isChecked();
  ref_row_widget_->setVisible(reference);
  noref_row_widget_->setVisible(standard);
  progressive_checkbox_->setVisible(standard);
  noref_hint_->setVisible(standard);
}

void JpegRepairPanel::browse_reference() {
  using namespace jpeg_repair_ui;
  QString selected_filter = QString::fromLatin1(PHOTO_FILTER);
  const QString path = QFileDialog::getOpenFileName(
      this, QStringLiteral("Select a known-good reference photo"), QString(),
      QString::fromLatin1(PHOTO_FILTER) + ";;" + QString::fromLatin1(ALL_FILES_FILTER), &selected_filter);
  if (!path.isEmpty()) ref_path_input_->setText(path);
}

void JpegRepairPanel::add_corrupted_files() {
  using namespace jpeg_repair_ui;
  // All files come first here, unlike in browse_reference: a damaged photo may have been renamed
  // with an extension that the photo patterns do not match.
  QString selected_filter = QString::fromLatin1(ALL_FILES_FILTER);
  const QStringList paths = QFileDialog::getOpenFileNames(
      this, QStringLiteral("Select corrupted photo(s)"), QString(),
      QString::fromLatin1(ALL_FILES_FILTER) + ";;" + QString::fromLatin1(PHOTO_FILTER), &selected_filter);
  if (paths.isEmpty()) return;
  corrupted_list_->addItems(paths);
  // The first chosen file decides the folder. For /photos/a.jpg the source folder is /photos, and
  // auto_fill_output_dir proposes /photos/Fix.
  auto_fill_output_dir(QFileInfo(paths.front()).path());
}

void JpegRepairPanel::add_corrupted_folder() {
  const QString folder =
      QFileDialog::getExistingDirectory(this, QStringLiteral("Select a folder of corrupted photos"));
  if (folder.isEmpty()) return;
  // A folder that cannot be listed also gets no output folder. One that is listed but holds
  // nothing to add counts as a success, so its output folder is still filled in.
  if (!append_folder_entries(folder)) return;
  auto_fill_output_dir(folder);
}

void JpegRepairPanel::add_dropped_paths(const QStringList& paths) {
  if (paths.isEmpty()) return;
  for (const QString& path : paths) {
    if (QFileInfo(path).isDir()) {
      // The result is not needed here: a folder that fails has already shown its warning, and the
      // remaining dropped paths are still added.
      append_folder_entries(path);
    } else {
      corrupted_list_->addItem(path);
    }
  }
  const QFileInfo first(paths.front());
  // A dropped folder takes the output inside itself, a dropped file beside itself: both /photos
  // and /photos/a.jpg lead to /photos/Fix. When several paths are dropped together, the first one
  // decides.
  auto_fill_output_dir(first.isDir() ? first.filePath() : first.path());
}

// Adds what expand_folder returns for the folder, in the order it returns it. An exception is
// turned into a warning and a false result, so that it does not escape into Qt's event handling,
// where a throwing slot is not supported.
bool JpegRepairPanel::append_folder_entries(const QString& folder) {
  try {
    for (const auto& path : jpeg_repair::frontend::expand_folder(to_fs_path(folder))) {
      corrupted_list_->addItem(to_qstring(path));
    }
    return true;
  } catch (const std::exception& error) {
    warn(QStringLiteral("Could not read folder"),
         QStringLiteral("The folder could not be listed (%1).").arg(jpeg_repair_ui::error_text(error)));
    return false;
  }
}

void JpegRepairPanel::auto_fill_output_dir(const QString& source_folder) {
  // A folder the user has chosen, or one filled in earlier, is never replaced. Text of spaces
  // alone counts as empty, as it does in start_repair.
  if (!out_path_input_->text().trimmed().isEmpty()) return;
  create_output_folder(QDir(source_folder).filePath(QStringLiteral("Fix")));
}

bool JpegRepairPanel::create_output_folder(const QString& folder) {
  try {
    jpeg_repair::frontend::make_automatic_output_dir(to_fs_path(folder));
  } catch (const std::exception& error) {
    warn(QStringLiteral("Could not create output folder"),
         QStringLiteral("The output folder could not be created (%1). Choose another output folder "
                        "next to \"Save to:\".")
             .arg(jpeg_repair_ui::error_text(error)));
    return false;
  }
  // Set only once the folder call has succeeded, so a failure leaves the field as it was. The new
  // text also fires textChanged, which brings the Open folder button up to date.
  out_path_input_->setText(folder);
  return true;
}

void JpegRepairPanel::update_open_output() {
  // Until the folder exists there is nothing to open; the run creates it.
  open_output_btn_->setEnabled(QFileInfo(out_path_input_->text().trimmed()).isDir());
}

void JpegRepairPanel::open_output_dir() {
  open_in_system(out_path_input_->text().trimmed());
}

void JpegRepairPanel::open_result(QListWidgetItem* item) {
  if (item == nullptr) return;
  // Rows of failed files carry no path, so the data reads as an empty string and activating them
  // does nothing. The existence check covers a copy that was moved or deleted after the run.
  const QString path = item->data(jpeg_repair_ui::OUTPUT_PATH_ROLE).toString();
  if (!path.isEmpty() && QFileInfo::exists(path)) open_in_system(path);
}

void JpegRepairPanel::open_in_system(const QString& path) {
  // Made absolute first, because the output field may hold a relative path, and a file URL built
  // from one would not name the folder it means relative to the working directory.
  if (!QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()))) {
    warn(QStringLiteral("Could not open"), QStringLiteral("The system could not open %1.").arg(QDir::toNativeSeparators(path)));
  }
}

void JpegRepairPanel::remove_selected() {
  const QList<QListWidgetItem*> selected = corrupted_list_->selectedItems();
  // takeItem hands ownership back to the caller, hence the delete. The row is looked up anew for
  // each item because every removal moves the rows below it up by one.
  for (QListWidgetItem* item : selected) delete corrupted_list_->takeItem(corrupted_list_->row(item));
}

void JpegRepairPanel::clear_corrupted() { corrupted_list_->clear(); }

void JpegRepairPanel::browse_output_dir() {
  const QString folder = QFileDialog::getExistingDirectory(this, QStringLiteral("Select an output folder"));
  if (!folder.isEmpty()) out_path_input_->setText(folder);
}

// Collects the inputs, settles the output folder, builds the header and then starts a worker. The
// checks that can refuse the run come before the first change to the buttons and results, so a
// refused run leaves the previous results on screen. An output folder filled in on the way stays,
// however.
void JpegRepairPanel::start_repair() {
  const QString missing_info = QStringLiteral("Missing info");
  QStringList inputs;
  for (int i = 0; i < corrupted_list_->count(); ++i) inputs.append(corrupted_list_->item(i)->text());
  if (inputs.isEmpty()) {
    warn(missing_info, QStringLiteral("Add at least one corrupted photo to repair."));
    return;
  }

  QString output_dir = out_path_input_->text().trimmed();
  if (output_dir.isEmpty()) {
    const auto fix = jpeg_repair::frontend::default_output_dir(to_fs_path(inputs.front()));
    if (!create_output_folder(to_qstring(fix))) return;
    // Read back from the field, which create_output_folder has just filled, so the run writes to
    // the folder the user sees there.
    output_dir = out_path_input_->text();
  }

  const bool raw_mode = raw_container_checkbox_->isChecked();
  jpeg_repair::frontend::RunHeader run;
  if (own_radio_->isChecked()) {
    // RAW files bring back their intact previews; without a header there
    // is nothing to repair a damaged one with.
    run = raw_mode ? jpeg_repair::frontend::reference_run_header("", true)
                   : jpeg_repair::frontend::automatic_run_header();
  } else if (ref_radio_->isChecked()) {
    const QString ref_path = ref_path_input_->text().trimmed();
    // Checked here rather than left to the shared helper because these two
    // cases get their own title.
    if ((ref_path.isEmpty() && !raw_mode) || (!ref_path.isEmpty() && !QFileInfo::exists(ref_path))) {
      warn(missing_info, QStringLiteral("Select a valid reference photo."));
      return;
    }
    try {
      // Reached with an empty path in RAW mode alone, where a reference is optional. A path that
      // was entered has to exist in either mode. The helper rejects an unusable reference by
      // throwing, and its message becomes the warning's text.
      run = jpeg_repair::frontend::reference_run_header(to_fs_path(ref_path).string(), raw_mode);
    } catch (const std::exception& error) {
      warn(QStringLiteral("Invalid reference file"), jpeg_repair_ui::error_text(error));
      return;
    }
  } else {
    // "4:2:0 (most common)" -> "4:2:0": the synthesiser takes bare names.
    const QString subsampling = subsampling_combo_->currentText().section(QLatin1Char(' '), 0, 0);
    try {
      run = jpeg_repair::frontend::generic_run_header(width_spin_->value(), height_spin_->value(),
                                                      subsampling.toStdString(), quality_spin_->value(),
                                                      progressive_checkbox_->isChecked(), raw_mode);
    } catch (const std::exception& error) {
      warn(QStringLiteral("Could not build a standard header"), jpeg_repair_ui::error_text(error));
      return;
    }
  }

  // Disabling Repair is what keeps runs from overlapping. It stays disabled until on_done or
  // on_failed, and keyPressEvent respects the same state, so Enter cannot start a second run.
  repair_btn_->setEnabled(false);
  stop_btn_->setEnabled(true);
  // The maximum is more than display: on_done reads it back as the number of files listed for this
  // run, since the input list may be edited while the batch is running.
  progress_bar_->setMaximum(static_cast<int>(inputs.size()));
  progress_bar_->setValue(0);
  progress_bar_->show();
  results_list_->clear();
  // Reset together with the list, because on_done uses this count as the index of the first result
  // not yet shown.
  results_shown_ = 0;
  show_preview_text(QStringLiteral("Repairing..."));
  // Where the panel scrolls, bring the run's progress, log and results into
  // view (the start row stays above them, Stop with it) once the shown
  // progress bar has reached the scroll area's range.
  QTimer::singleShot(0, this, [this] { scroll_->ensureWidgetVisible(results_box_, 0, 0); });

  append_log(QString::fromStdString(
      jpeg_repair::frontend::repairing_line(static_cast<std::size_t>(inputs.size()), run.source_note)));

  const bool skip_full_search = skip_full_search_checkbox_->isChecked();
  // A disabled checkbox keeps its tick, so RAW mode has to be tested here as well and not just
  // through the greyed-out box.
  const bool recover_tail = !raw_mode && recover_tail_checkbox_->isChecked();
  // The header goes to the worker as the run parsed it.
  auto worker = run.header ? std::make_unique<JpegRepairWorker>(std::move(*run.header), inputs, output_dir,
                                                                raw_mode, skip_full_search, recover_tail)
                           : std::make_unique<JpegRepairWorker>(std::nullopt, inputs, output_dir, raw_mode,
                                                                skip_full_search, recover_tail);
  // Connected before start() so that no early signal is missed. The queued type is stated
  // outright: the signals are emitted in the worker's thread, and the slots touch widgets, which
  // may be used in the GUI thread only. The arguments are copied for the trip, so their types must
  // be known to Qt's meta-type system.
  connect(worker.get(), &JpegRepairWorker::progress, this, &JpegRepairPanel::on_progress,
          Qt::QueuedConnection);
  connect(worker.get(), &JpegRepairWorker::log_message, this, &JpegRepairPanel::append_log,
          Qt::QueuedConnection);
  connect(worker.get(), &JpegRepairWorker::file_done, this, &JpegRepairPanel::on_file_done,
          Qt::QueuedConnection);
  connect(worker.get(), &JpegRepairWorker::finished_ok, this, &JpegRepairPanel::on_done,
          Qt::QueuedConnection);
  connect(worker.get(), &JpegRepairWorker::failed, this, &JpegRepairPanel::on_failed,
          Qt::QueuedConnection);
  // The previous worker has already delivered its final signal (Repair was
  // disabled until then); its thread may still be returning from run().
  if (worker_) worker_->wait();
  // Replacing the pointer destroys the previous worker, which is allowed only after the wait
  // above. The new one stays in place after its run ends, so that on_done can still ask it whether
  // a stop was requested.
  worker_ = std::move(worker);
  worker_->start();
}

// Passes on the request and logs it, nothing more. The buttons change when the worker's final
// signal arrives, so Repair stays disabled while the batch winds down. There is no worker before
// the first run.
void JpegRepairPanel::stop_repair() {
  if (!worker_) return;
  worker_->stop();
  append_log(QStringLiteral("Stopping..."));
}

void JpegRepairPanel::on_progress(int done, int /*total*/) { progress_bar_->setValue(done); }

void JpegRepairPanel::on_file_done(const std::filesystem::path& input, const jpeg_repair::RepairResult& result) {
  show_result(input, result);
}

// Adds one row for a result and logs its lines. It is reached from on_file_done during the run and
// from on_done for leftovers; both count through results_shown_, so a result already shown is not
// added twice.
void JpegRepairPanel::show_result(const std::filesystem::path& input_path, const jpeg_repair::RepairResult& result) {
  ++results_shown_;
  update_open_output();
  QStringList notes;
  for (const std::string& note : result.notes) notes.append(QString::fromStdString(note));
  append_log(QString::fromStdString(jpeg_repair::frontend::result_line(input_path, result)));
  auto* item = new QListWidgetItem;
  if (result.repaired) {
    // Later notes say why a result was saved under another name (so that
    // it could not replace an input) and the like; the user must see them.
    for (qsizetype i = 1; i < notes.size(); ++i) append_log(QStringLiteral("    %1").arg(notes[i]));
    const QString output = result.output_path ? to_qstring(*result.output_path) : QString();
    // A partial copy is marked as one, never with the repair's tick.
    item->setText(result.partial ? QStringLiteral("\u25D0 %1 (partial)").arg(QFileInfo(output).fileName())
                                 : QStringLiteral("\u2713 %1").arg(QFileInfo(output).fileName()));
    // The stored path is what marks a row as having a picture. The preview, opening by
    // double-click and has_repaired_result all rely on failed rows leaving this role unset.
    if (result.output_path) item->setData(jpeg_repair_ui::OUTPUT_PATH_ROLE, output);
  } else {
    item->setText(QStringLiteral("\u2717 %1").arg(to_qstring(input_path.filename())));
  }
  item->setToolTip(notes.join(QLatin1Char('\n')));
  results_list_->addItem(item);
  // The first repaired photo is previewed as soon as it is there, unless
  // the user has already picked another result.
  if (result.repaired && results_list_->currentItem() == nullptr) results_list_->setCurrentItem(item);
}

// Enabling Repair first is harmless to the code below: no new run can start before this slot
// returns, so worker_ and the progress bar still belong to the run being summed up.
void JpegRepairPanel::on_done(const jpeg_repair::BatchResults& results) {
  repair_btn_->setEnabled(true);
  stop_btn_->setEnabled(false);

  // Each result has normally been shown as its file ended; any the batch
  // did not report on its own are shown now.
  for (std::size_t i = results_shown_; i < results.size(); ++i) show_result(results[i].first, results[i].second);
  const jpeg_repair::frontend::ResultCounts counts = jpeg_repair::frontend::count_results(results);

  append_log(QString());
  // After a stop the files never started are counted too.
  const auto listed = static_cast<std::size_t>(progress_bar_->maximum());
  const bool stopped = worker_ && worker_->stop_requested();
  // With 10 files listed and 4 results after a stop, the line is given a total of 10 and 6 files
  // left over. Without a stop the total is the number of results. The std::min keeps the unsigned
  // subtraction from wrapping round if there were ever more results than listed files.
  append_log(QString::fromStdString(jpeg_repair::frontend::summary_line(
      counts.repaired, stopped ? listed : results.size(), listed - std::min(listed, results.size()),
      stopped)));
  if (counts.partial > 0)
    append_log(QString::fromStdString(jpeg_repair::frontend::partial_summary_line(counts.partial)));

  // Partial copies can be previewed too, so the message appears when both counts are zero. It
  // replaces the "Repairing..." set at the start of the run.
  if (counts.repaired + counts.partial == 0)
    show_preview_text(QString::fromLatin1(jpeg_repair_ui::NOTHING_REPAIRED));
}

void JpegRepairPanel::on_failed(const QString& message) {
  repair_btn_->setEnabled(true);
  stop_btn_->setEnabled(false);
  append_log(QStringLiteral("ERROR: %1").arg(message));
  // The results shown so far stay (their files were written); with none
  // repaired the preview must not go on saying "Repairing...".
  if (!has_repaired_result()) show_preview_text(QString::fromLatin1(jpeg_repair_ui::NOTHING_REPAIRED));
}

bool JpegRepairPanel::has_repaired_result() const {
  for (int i = 0; i < results_list_->count(); ++i) {
    // Tests whether the path was stored at all, which show_result does for repaired and partial
    // copies that have an output path. Whether the file still exists is not asked here.
    if (results_list_->item(i)->data(jpeg_repair_ui::OUTPUT_PATH_ROLE).isValid()) return true;
  }
  return false;
}

void JpegRepairPanel::on_result_selected(QListWidgetItem* current) {
  // A null item arrives when the list loses its current row, for example when it is cleared for a
  // new run. The preview is left alone then, as start_repair sets its text itself.
  if (current == nullptr) return;
  const QString path = current->data(jpeg_repair_ui::OUTPUT_PATH_ROLE).toString();
  if (path.isEmpty() || !QFileInfo::exists(path)) {
    show_preview_text(QStringLiteral("This file failed to repair -- nothing to preview."));
    return;
  }
  // Stored before drawing because show_preview_picture takes the path from here, as does the
  // resize timer when it draws the picture again at a new size.
  preview_path_ = path;
  show_preview_picture();
}

void JpegRepairPanel::show_preview_picture() {
  if (preview_path_.isEmpty()) return;
  // Read at the label's size in device pixels, so that the picture is as
  // sharp as the screen shows it.
  const qreal ratio = preview_label_->devicePixelRatioF();
  const QSize box = preview_label_->contentsRect().size();
  // A content area of 400 by 300 on a screen with ratio 1.5 asks for a picture fitted to 600 by
  // 450 pixels. Setting the same ratio on the pixmap below makes it cover 400 by 300 again, at
  // full sharpness.
  const QImage image = jpeg_repair_ui::read_fitted_image(
      preview_path_, QSize(int(box.width() * ratio), int(box.height() * ratio)));
  if (image.isNull()) {
    // This also clears preview_path_, so a file that cannot be read is not tried again at each
    // resize. Selecting another result and coming back tries it once more.
    show_preview_text(QStringLiteral("Couldn't load a preview for this file."));
    return;
  }
  QPixmap picture = QPixmap::fromImage(image);
  picture.setDevicePixelRatio(ratio);
  preview_label_->setPixmap(picture);
}

// Writes through a cursor of its own, so the log's visible cursor is not used to do the insertion.
// A new block goes before each line but the first; log_empty_ records that, since an empty first
// line would leave the document looking untouched. The text goes in as plain text, so markup in a
// file name is not interpreted.
void JpegRepairPanel::append_log(const QString& line) {
  QTextCursor cursor(log_->document());
  cursor.movePosition(QTextCursor::End);
  if (!log_empty_) cursor.insertBlock();
  cursor.insertText(line);
  log_empty_ = false;
}

void JpegRepairPanel::keyPressEvent(QKeyEvent* event) {
  // Enter that a text field or spin box passed on presses Repair; buttons,
  // lists and the log keep Enter to themselves.
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  QWidget* focus = focusWidget();
  if (enter && repair_btn_->isEnabled() &&
      (qobject_cast<QLineEdit*>(focus) != nullptr || qobject_cast<QAbstractSpinBox*>(focus) != nullptr)) {
    repair_btn_->click();
    return;
  }
  QWidget::keyPressEvent(event);
}

// Puts the label into its text state. The path is cleared and the timer stopped so that a resize
// still pending cannot bring the old picture back over the message.
void JpegRepairPanel::show_preview_text(const QString& text) {
  preview_path_.clear();
  preview_timer_.stop();
  preview_label_->clear();
  preview_label_->setText(text);
}

void JpegRepairPanel::warn(const QString& title, const QString& text) {
  // Modal: the caller continues once the box is closed. The box runs an event loop of its own, so
  // a batch in progress goes on delivering its results to the panel meanwhile.
  QMessageBox::warning(this, title, text);
}
