// Helpers shared by the desktop tests: finding named widgets (and the ones
// a repair run goes through), answering the modal dialogs the widgets open
// (warning boxes, file dialogs) from a timer so that a test is never
// blocked by one, simulating drops of files, and the damaged inputs several
// tests run.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QDialog>
#include <QDropEvent>
#include <QFileDialog>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QObject>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "jpeg_repair/types.hpp"
#include "support/fixtures.hpp"

namespace ui_test {

inline QString q(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

template <typename T>
T* widget(QObject* root, const char* name) {
  return root->findChild<T*>(QString::fromLatin1(name));
}

// The `nth` push button (from 0) below `root` that shows `text`.
inline QPushButton* button_with_text(QWidget* root, const QString& text, int nth = 0) {
  for (QPushButton* b : root->findChildren<QPushButton*>()) {
    if (b->text() == text && nth-- == 0) return b;
  }
  return nullptr;
}

// The panel's widgets a repair run is started, stopped and watched through
// (its log: log_lines).
struct RunControls {
  QPushButton* repair = nullptr;
  QPushButton* stop = nullptr;
  QProgressBar* progress = nullptr;
  QListWidget* results = nullptr;
  QLabel* preview = nullptr;
};

inline RunControls run_controls(QObject* panel) {
  return {widget<QPushButton>(panel, "repair_btn"), widget<QPushButton>(panel, "stop_btn"),
          widget<QProgressBar>(panel, "progress_bar"), widget<QListWidget>(panel, "results_list"),
          widget<QLabel>(panel, "preview_label")};
}

// The panel's log, line by line.
inline QStringList log_lines(QObject* panel) {
  return widget<QTextEdit>(panel, "log")->toPlainText().split('\n');
}

// Whether the preview label shows a picture of the given upright size's
// shape, as large as fits inside the label's frame (in the label's own
// pixels, whatever the screen's scale). Says what it found otherwise.
inline QString preview_misfit(const QLabel* preview, QSize upright) {
  const QPixmap picture = preview->pixmap();
  if (picture.isNull()) return QStringLiteral("no picture; text \"%1\"").arg(preview->text());
  const QSize shown = picture.deviceIndependentSize().toSize();
  const QSize box = preview->contentsRect().size();
  const QSize expected = upright.scaled(box, Qt::KeepAspectRatio);
  if (std::abs(shown.width() - expected.width()) <= 1 && std::abs(shown.height() - expected.height()) <= 1 &&
      shown.width() <= box.width() && shown.height() <= box.height()) {
    return {};
  }
  return QStringLiteral("picture %1x%2 in a %3x%4 label, expected %5x%6")
      .arg(shown.width()).arg(shown.height()).arg(box.width()).arg(box.height())
      .arg(expected.width()).arg(expected.height());
}

// A data function's one boolean column, with a named row for each value
// in the order given.
inline void add_flag_rows(const char* column, std::initializer_list<std::pair<const char*, bool>> rows) {
  QTest::addColumn<bool>(column);
  for (const auto& [name, value] : rows) QTest::newRow(name) << value;
}

// Polls for the active modal widget while it lives; every modal widget that
// shows up is recorded and handed to the handler, which must close it.
class ModalWatcher : public QObject {
 public:
  struct Seen {
    QString class_name;
    QString title;
    QString text;  // a message box's text
  };

  explicit ModalWatcher(std::function<void(QWidget*)> handler = {}) : handler_(std::move(handler)) {
    timer_.setInterval(5);
    connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
    timer_.start();
  }

  const std::vector<Seen>& seen() const { return seen_; }

  // Closes every message box with its default button.
  static void dismiss(QWidget* modal) {
    if (auto* dialog = qobject_cast<QDialog*>(modal)) {
      dialog->reject();
    } else {
      modal->close();
    }
  }

 private:
  void poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || !modal->isVisible()) return;
    Seen entry{QString::fromLatin1(modal->metaObject()->className()), modal->windowTitle(), {}};
    if (auto* box = qobject_cast<QMessageBox*>(modal)) entry.text = box->text();
    seen_.push_back(entry);
    if (handler_) {
      handler_(modal);
    } else {
      dismiss(modal);
    }
  }

  std::function<void(QWidget*)> handler_;
  QTimer timer_;
  std::vector<Seen> seen_;
};

// How a file dialog was set up when it was answered.
struct DialogAnswer {
  QString title;
  QStringList filters;
  QString selected_filter;
  QFileDialog::FileMode mode = QFileDialog::AnyFile;
};

// Answers a file dialog by choosing `names` inside `folder` (or cancels it
// when `names` is empty), recording in `seen`, when given, how the dialog
// was set up. Any other modal widget is dismissed.
inline std::function<void(QWidget*)> choose(const QString& folder, const QStringList& names,
                                            DialogAnswer* seen = nullptr) {
  return [=](QWidget* modal) {
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    if (dialog == nullptr) {
      ModalWatcher::dismiss(modal);
      return;
    }
    if (seen != nullptr) {
      seen->title = dialog->windowTitle();
      seen->filters = dialog->nameFilters();
      seen->selected_filter = dialog->selectedNameFilter();
      seen->mode = dialog->fileMode();
    }
    if (names.isEmpty()) {
      dialog->reject();
      return;
    }
    dialog->setDirectory(folder);
    if (names.size() == 1) {
      dialog->selectFile(names.front());
    } else {
      QStringList quoted;
      for (const QString& n : names) quoted.append('"' + n + '"');
      dialog->selectFile(quoted.join(' '));
    }
    QMetaObject::invokeMethod(dialog, "accept");
  };
}

// The pruned Canon R6 file with its container start (8,192 bytes) overwritten
// by random bytes from `seed`: the 1620 x 1080 preview at 102,176 (389,450
// bytes) survives.
constexpr std::size_t R6_PREVIEW_AT = 102176;
constexpr std::size_t R6_PREVIEW_BYTES = 389450;
inline jpeg_repair::Bytes damaged_r6(std::uint64_t seed) {
  const jpeg_repair::Bytes raw = jpeg_repair::read_file(korvel_test::raw_path("canon_eos_r6_pruned.cr3"));
  return korvel_test::overwrite_random(raw, 0, 8192, seed);
}

// Clicks a check box or radio button on its indicator: the middle of a
// button stretched wider than its text lies outside the clickable part.
inline void click_indicator(QAbstractButton* button) {
  QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, QPoint(6, button->height() / 2));
}

// Sends the drag-enter and drop events of local paths onto a widget (for an
// item view, its viewport).
inline bool drop_paths(QWidget* target, const QStringList& paths) {
  QMimeData mime;
  QList<QUrl> urls;
  for (const QString& path : paths) urls.append(QUrl::fromLocalFile(path));
  mime.setUrls(urls);
  const QPoint centre = target->rect().center();
  QDragEnterEvent enter(centre, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
  if (!enter.isAccepted()) return false;
  QDropEvent drop(QPointF(centre), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &drop);
  return drop.isAccepted();
}

// A file that hides a JPEG among zero bytes, the way a camera RAW file
// carries its preview: no FF byte outside the JPEG, so the JPEG is the
// largest SOI..EOI span.
inline jpeg_repair::Bytes wrap_in_zeros(const jpeg_repair::Bytes& jpeg, std::size_t before, std::size_t after) {
  jpeg_repair::Bytes out;
  out.reserve(before + jpeg.size() + after);
  out.insert(out.end(), before, 0);
  out.insert(out.end(), jpeg.begin(), jpeg.end());
  out.insert(out.end(), after, 0);
  return out;
}

// A JPEG written by Qt: left half red, right half blue, so that a rotation
// shows in the pixels.
inline jpeg_repair::Bytes two_colour_jpeg(QSize size) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(Qt::blue);
  for (int y = 0; y < size.height(); ++y) {
    for (int x = 0; x < size.width() / 2; ++x) image.setPixelColor(x, y, Qt::red);
  }
  QByteArray encoded;
  QBuffer buffer(&encoded);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPG", 95);
  return jpeg_repair::Bytes(encoded.begin(), encoded.end());
}

// Inserts an EXIF APP1 segment holding only the Orientation tag right after
// the SOI.
inline jpeg_repair::Bytes with_exif_orientation(const jpeg_repair::Bytes& jpeg, std::uint8_t orientation) {
  const std::uint8_t app1[] = {
      0xFF, 0xE1, 0x00, 34, 'E', 'x', 'i', 'f', 0, 0,
      // Big-endian TIFF header, first IFD at offset 8.
      'M', 'M', 0x00, 0x2A, 0x00, 0x00, 0x00, 0x08,
      // One entry: Orientation (0x0112), SHORT, count 1, value.
      0x00, 0x01, 0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, orientation, 0x00, 0x00,
      // No next IFD.
      0x00, 0x00, 0x00, 0x00};
  jpeg_repair::Bytes out(jpeg.size() + sizeof app1);
  std::copy_n(jpeg.begin(), 2, out.begin());
  std::copy(std::begin(app1), std::end(app1), out.begin() + 2);
  std::copy(jpeg.begin() + 2, jpeg.end(), out.begin() + 2 + sizeof app1);
  return out;
}

// An input that holds a run inside that file until the test feeds it: Stop
// and closing the window then land at a known moment, whatever the speed of
// the engine. The file is an ordinary empty file (the engine reads regular
// files only); the test executable's open() (held_input.cpp) keeps the
// engine's open of it for reading waiting until the test has written its
// content.
class HeldInput {
 public:
  explicit HeldInput(std::filesystem::path path);
  ~HeldInput();
  HeldInput(const HeldInput&) = delete;
  HeldInput& operator=(const HeldInput&) = delete;
  bool created() const { return ok_; }

  // True once the worker is opening the file for reading.
  bool wait_for_reader(int timeout_ms);

  // Writes the file's content and lets the worker's open go on; it then
  // reads it like any file.
  bool feed(const jpeg_repair::Bytes& data);

 private:
  std::filesystem::path path_;
  bool ok_ = false;
};

}  // namespace ui_test
