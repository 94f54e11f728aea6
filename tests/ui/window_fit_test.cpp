// Qt Test of the application window on the screens people use: built and
// opened the way the program opens it, on an offscreen screen of a given
// size and scale (see CMakeLists.txt: 1280 x 720 and 1366 x 768 at 100 %,
// 1920 x 1080 at 150 %). Whatever the header source or the state of a run,
// the window lies inside the screen, every control gets at least the room
// it needs and lies inside the scrolled panel without overlapping another,
// and the spare height goes to the lists, the log and the preview.
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextEdit>

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>

#include "jpeg_repair/header.hpp"
#include "jpeg_repair_ui/jpeg_repair_panel.hpp"
#include "standalone_app_common/standalone_app.hpp"
#include "standalone_app_common/standalone_main_window.hpp"
#include "support/fixtures.hpp"
#include "ui_test_support.hpp"

using ui_test::q;
using ui_test::widget;

namespace {

namespace fs = std::filesystem;

constexpr int RUN_TIMEOUT_MS = 120000;

bool is_control(const QWidget* w) {
  return qobject_cast<const QLabel*>(w) || qobject_cast<const QAbstractButton*>(w) ||
         qobject_cast<const QLineEdit*>(w) || qobject_cast<const QAbstractSpinBox*>(w) ||
         qobject_cast<const QComboBox*>(w) || qobject_cast<const QAbstractItemView*>(w) ||
         qobject_cast<const QTextEdit*>(w) || qobject_cast<const QProgressBar*>(w) ||
         qobject_cast<const QGroupBox*>(w);
}

// The controls a person sees in the panel: not the parts of another control
// (a spin box's line edit, a view's scroll bars).
QList<QWidget*> visible_controls(QWidget* panel) {
  QList<QWidget*> out;
  for (QWidget* w : panel->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(panel) || !is_control(w)) continue;
    bool part = false;
    for (QWidget* up = w->parentWidget(); up != panel && up != nullptr; up = up->parentWidget()) {
      if (is_control(up) && !qobject_cast<QGroupBox*>(up)) part = true;
    }
    if (!part) out.append(w);
  }
  return out;
}

QString describe(const QWidget* w) {
  QString text;
  if (auto* b = qobject_cast<const QAbstractButton*>(w)) text = b->text();
  if (auto* l = qobject_cast<const QLabel*>(w)) text = l->text();
  return QStringLiteral("%1 '%2' \"%3\"")
      .arg(QString::fromLatin1(w->metaObject()->className()), w->objectName(), text.left(30));
}

// The room a control needs: its minimum size, and for a wrapping text the
// height of all its lines at the width it got.
QSize needed(const QWidget* w) {
  const QSizePolicy policy = w->sizePolicy();
  const QSize hint = w->minimumSizeHint();
  int width = w->minimumWidth();
  if (width == 0 && policy.horizontalPolicy() != QSizePolicy::Ignored) width = hint.width();
  int height = w->minimumHeight();
  if (height == 0 && policy.verticalPolicy() != QSizePolicy::Ignored) height = hint.height();
  if (w->hasHeightForWidth()) height = std::max(height, w->heightForWidth(w->width()));
  return {width, height};
}

QScrollArea* scroll_area(QWidget& window) { return widget<QScrollArea>(&window, "panel_scroll"); }

QRect in_panel(const QWidget* w, const QWidget* panel) { return QRect(w->mapTo(panel, QPoint(0, 0)), w->size()); }

bool is_ancestor(const QWidget* up, const QWidget* w) {
  for (const QWidget* p = w->parentWidget(); p != nullptr; p = p->parentWidget()) {
    if (p == up) return true;
  }
  return false;
}

// A 50-megapixel baseline JPEG (8192 x 6144, 4:2:0) of flat mid-grey: a
// generic header and, for every MCU, four luminance and two chroma blocks
// of DC difference 0 and nothing but an end of block (00 1010 in the
// standard tables for luminance, 00 00 for chroma). Decoded whole it needs
// 200 MB as Qt's 32-bit pixels, over Qt's 128 MB image limit.
jpeg_repair::Bytes flat_50_megapixel_jpeg() {
  constexpr int WIDTH = 8192;
  constexpr int HEIGHT = 6144;
  jpeg_repair::Bytes out = jpeg_repair::build_generic_header(WIDTH, HEIGHT, 90, "4:2:0", false);
  const std::uint8_t mcu[] = {0x28, 0xA2, 0x8A, 0x00};
  out.reserve(out.size() + std::size_t(WIDTH / 16) * (HEIGHT / 16) * sizeof mcu + 2);
  for (int i = 0; i < (WIDTH / 16) * (HEIGHT / 16); ++i) out.insert(out.end(), std::begin(mcu), std::end(mcu));
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

}  // namespace

class WindowFitTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void opens_inside_the_screen();
  void opening_size_for_the_room_data();
  void opening_size_for_the_room();
  void every_control_gets_its_room_data();
  void every_control_gets_its_room();
  void spare_height_goes_to_the_views();
  void preview_fits_its_label_data();
  void preview_fits_its_label();

 private:
  // The program's window around a new panel, opened as the program opens it.
  std::unique_ptr<StandaloneMainWindow> open_window();
  void check_room(StandaloneMainWindow& window);

  korvel_test::TempDir tmp_;
};

void WindowFitTest::initTestCase() {
  standalone_app::detail::apply_dark_theme(*qobject_cast<QApplication*>(QCoreApplication::instance()));
  const QScreen* screen = QGuiApplication::primaryScreen();
  qInfo("screen %dx%d (device %dx%d, scale %.2f)", screen->availableGeometry().width(),
        screen->availableGeometry().height(), int(screen->geometry().width() * screen->devicePixelRatio()),
        int(screen->geometry().height() * screen->devicePixelRatio()), screen->devicePixelRatio());
}

std::unique_ptr<StandaloneMainWindow> WindowFitTest::open_window() {
  auto window = std::make_unique<StandaloneMainWindow>("Korvel JPEG Repair", q(tmp_ / "logo.png"), new JpegRepairPanel);
  window->show_fitted(QSize(700, 700));
  if (!QTest::qWaitForWindowExposed(window.get())) return nullptr;
  return window;
}

void WindowFitTest::opens_inside_the_screen() {
  const auto window = open_window();
  QVERIFY(window);
  const QRect available = window->screen()->availableGeometry();
  const QRect frame = window->frameGeometry();
  qInfo("window %dx%d, frame %dx%d at %d,%d", window->width(), window->height(), frame.width(), frame.height(),
        frame.x(), frame.y());
  QVERIFY2(available.contains(frame), qPrintable(QString("frame %1,%2 %3x%4").arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height())));
  // At least the wanted 700 x 700 where the screen has room for it.
  QVERIFY(window->width() >= std::min(700, available.width() - 4));
  QVERIFY(window->height() >= std::min(700, available.height() - 40));

  QScrollArea* scroll = scroll_area(*window);
  QWidget* panel = scroll->widget();
  QWidget* whole_panel = scroll->parentWidget();
  const bool fits = panel->heightForWidth(scroll->viewport()->width()) <= scroll->viewport()->height();
  QCOMPARE(whole_panel->heightForWidth(scroll->width()), panel->heightForWidth(scroll->width()));
  qInfo("panel needs %d px at %d px wide; viewport %dx%d; scrolls: %s", panel->heightForWidth(scroll->viewport()->width()),
        scroll->viewport()->width(), scroll->viewport()->width(), scroll->viewport()->height(),
        scroll->verticalScrollBar()->isVisible() ? "yes" : "no");
  // A scroll bar only where the panel does not fit, and never sideways.
  QCOMPARE(scroll->verticalScrollBar()->isVisible(), !fits);
  QVERIFY(!scroll->horizontalScrollBar()->isVisible());
  check_room(*window);
}

void WindowFitTest::opening_size_for_the_room_data() {
  QTest::addColumn<QSize>("room");
  // Free room on screen for the window without its frame.
  QTest::newRow("full HD with taskbar and title bar") << QSize(1916, 1010);
  QTest::newRow("tall screen") << QSize(1916, 2000);
  QTest::newRow("laptop") << QSize(1362, 730);
  QTest::newRow("small") << QSize(760, 560);
}

void WindowFitTest::opening_size_for_the_room() {
  QFETCH(QSize, room);
  const auto window = open_window();
  QVERIFY(window);
  QWidget* panel = scroll_area(*window)->parentWidget();
  const QSize chrome = window->size() - panel->size();
  // The window's height that shows the whole panel at a window width.
  const auto whole = [&](int width) { return chrome.height() + panel->heightForWidth(width - chrome.width()); };
  const int narrowest = std::max(700, chrome.width() + panel->minimumSizeHint().width());

  const QSize size = window->fitted_size(QSize(700, 700), room);
  qInfo("room %dx%d: opens at %dx%d (whole panel at %d px wide: %d px)", room.width(), room.height(), size.width(),
        size.height(), size.width(), whole(size.width()));
  QVERIFY(size.width() <= room.width() && size.height() <= room.height());
  QVERIFY(size.width() >= std::min(narrowest, room.width()));
  if (whole(room.width()) <= room.height()) {
    // Some width shows everything: the narrowest such (to the 40 px step
    // tried), at least 700 x 700.
    QVERIFY(whole(size.width()) <= size.height());
    QCOMPARE(size.height(), std::max(700, whole(size.width())));
    QVERIFY(size.width() == narrowest || whole(size.width() - 40) > room.height());
  } else {
    // Nothing does: the whole free height, the panel scrolling.
    QCOMPARE(size.height(), room.height());
    QVERIFY(size.width() <= std::min(room.width(), narrowest + 40));
  }
}

void WindowFitTest::every_control_gets_its_room_data() {
  QTest::addColumn<QString>("state");
  for (const char* state : {"reference photo", "no reference", "RAW files", "finished run"}) {
    QTest::newRow(state) << QString(state);
  }
}

void WindowFitTest::every_control_gets_its_room() {
  QFETCH(QString, state);
  const auto window = open_window();
  QVERIFY(window);
  const QSize opened = window->size();
  QWidget* panel = scroll_area(*window)->widget();
  if (state == "no reference") ui_test::click_indicator(widget<QRadioButton>(panel, "noref_radio"));
  if (state == "RAW files") ui_test::click_indicator(widget<QCheckBox>(panel, "raw_container_checkbox"));
  if (state == "finished run") {
    // A RAW run over a tiny "container": the progress bar, the results and
    // a preview are then shown too.
    korvel_test::write_bytes(tmp_ / "tiny.ARW",
                             ui_test::wrap_in_zeros(korvel_test::read_photo("hopper_gray.jpg"), 4096, 1000));
    ui_test::click_indicator(widget<QCheckBox>(panel, "raw_container_checkbox"));
    widget<QLineEdit>(panel, "out_path_input")->setText(q(tmp_ / "out"));
    QVERIFY(ui_test::drop_paths(widget<QListWidget>(panel, "corrupted_list")->viewport(), {q(tmp_ / "tiny.ARW")}));
    auto* repair = widget<QPushButton>(panel, "repair_btn");
    QTest::mouseClick(repair, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(repair->isEnabled(), RUN_TIMEOUT_MS);
    // Once started, the run's Stop button, progress, log and results are
    // in view, whole.
    QScrollArea* scroll = scroll_area(*window);
    for (const char* name : {"stop_btn", "progress_bar", "log", "results_group"}) {
      auto* w = widget<QWidget>(panel, name);
      QVERIFY2(scroll->viewport()->rect().contains(QRect(w->mapTo(scroll->viewport(), QPoint(0, 0)), w->size())), name);
    }
    QVERIFY(widget<QProgressBar>(panel, "progress_bar")->isVisible());
  }
  QApplication::processEvents();
  // Rows shown or hidden change what scrolls, not the window.
  QCOMPARE(window->size(), opened);
  check_room(*window);
}

void WindowFitTest::check_room(StandaloneMainWindow& window) {
  QScrollArea* scroll = scroll_area(window);
  QWidget* panel = scroll->widget();
  QVERIFY(!scroll->horizontalScrollBar()->isVisible());
  QVERIFY(panel->width() <= scroll->viewport()->width());
  QVERIFY(panel->height() >= scroll->viewport()->height());
  const QList<QWidget*> controls = visible_controls(panel);
  QVERIFY(controls.size() > 20);
  for (QWidget* c : controls) {
    const QSize need = needed(c);
    QVERIFY2(c->width() >= need.width() && c->height() >= need.height(),
             qPrintable(QString("%1: %2x%3 < %4x%5").arg(describe(c)).arg(c->width()).arg(c->height())
                            .arg(need.width()).arg(need.height())));
    QVERIFY2(panel->rect().contains(in_panel(c, panel)), qPrintable(describe(c) + " lies outside the panel"));
  }
  for (qsizetype i = 0; i < controls.size(); ++i) {
    for (qsizetype j = i + 1; j < controls.size(); ++j) {
      QWidget* a = controls[i];
      QWidget* b = controls[j];
      if (is_ancestor(a, b) || is_ancestor(b, a)) continue;
      QVERIFY2(!in_panel(a, panel).intersects(in_panel(b, panel)),
               qPrintable(describe(a) + " overlaps " + describe(b)));
    }
  }
  // The header row above the scroll area lies inside the window.
  for (const char* name : {"header_name", "about_btn"}) {
    auto* w = widget<QWidget>(&window, name);
    QVERIFY(window.rect().contains(QRect(w->mapTo(&window, QPoint(0, 0)), w->size())));
  }
}

void WindowFitTest::spare_height_goes_to_the_views() {
  const auto window = open_window();
  QVERIFY(window);
  QWidget* panel = scroll_area(*window)->widget();
  auto* log = widget<QTextEdit>(panel, "log");
  auto* preview = widget<QLabel>(panel, "preview_label");
  auto* list = widget<QListWidget>(panel, "corrupted_list");
  // First just tall enough for the whole panel, then taller still.
  const int whole = window->height() - scroll_area(*window)->viewport()->height() +
                    panel->heightForWidth(scroll_area(*window)->viewport()->width());
  window->resize(window->width(), whole);
  QApplication::processEvents();
  const int list_small = list->height();
  const int log_small = log->height();
  const int preview_small = preview->height();
  window->resize(window->width(), whole + 400);
  QApplication::processEvents();
  qInfo("at %d px: list %d, log %d, preview %d; at %d px: list %d, log %d, preview %d", whole, list_small, log_small,
        preview_small, whole + 400, list->height(), log->height(), preview->height());
  QVERIFY(!scroll_area(*window)->verticalScrollBar()->isVisible());
  QVERIFY(list->height() > list_small && log->height() > log_small && preview->height() > preview_small);
  // Once above their minimum heights they share the height by their
  // stretch factors: 1 each for the input list and the log, 2 for the
  // results.
  const int results = preview->parentWidget()->height();
  QVERIFY(std::abs(list->height() - log->height()) <= 2);
  QVERIFY(std::abs(results - 2 * log->height()) <= 4);
}

void WindowFitTest::preview_fits_its_label_data() {
  QTest::addColumn<QString>("file");
  QTest::addColumn<QSize>("upright");
  const fs::path big = tmp_ / "big.jpg";
  if (!fs::exists(big)) korvel_test::write_bytes(big, flat_50_megapixel_jpeg());
  const fs::path turned = tmp_ / "turned.jpg";
  if (!fs::exists(turned)) {
    korvel_test::write_bytes(turned, ui_test::with_exif_orientation(ui_test::two_colour_jpeg(QSize(200, 100)), 6));
  }
  QTest::newRow("50-megapixel photo") << q(big) << QSize(8192, 6144);
  QTest::newRow("portrait photo") << q(korvel_test::photo_path("nikon_e5700_444.jpg")) << QSize(1920, 2560);
  QTest::newRow("photo smaller than the label") << q(korvel_test::photo_path("hopper_gray.jpg")) << QSize(128, 128);
  QTest::newRow("turned upright by its EXIF tag") << q(turned) << QSize(100, 200);
}

void WindowFitTest::preview_fits_its_label() {
  QFETCH(QString, file);
  QFETCH(QSize, upright);
  const auto window = open_window();
  QVERIFY(window);
  QWidget* panel = scroll_area(*window)->widget();
  auto* results = widget<QListWidget>(panel, "results_list");
  auto* preview = widget<QLabel>(panel, "preview_label");
  auto* item = new QListWidgetItem("\u2713 " + QFileInfo(file).fileName());
  item->setData(jpeg_repair_ui::OUTPUT_PATH_ROLE, file);
  results->addItem(item);
  results->setCurrentItem(item);
  QVERIFY2(ui_test::preview_misfit(preview, upright).isEmpty(), qPrintable(ui_test::preview_misfit(preview, upright)));
  // As sharp as the screen: one picture pixel to each device pixel.
  QCOMPARE(preview->pixmap().devicePixelRatio(), preview->devicePixelRatioF());
  if (upright == QSize(8192, 6144)) QCOMPARE(preview->pixmap().toImage().pixelColor(10, 10), QColor(128, 128, 128));

  // A larger label gets a larger picture once the resizing has settled.
  const QSize before = preview->size();
  window->resize(window->width() + 200, window->height() + 300);
  QTRY_VERIFY(preview->size() != before && ui_test::preview_misfit(preview, upright).isEmpty());
}

QTEST_MAIN(WindowFitTest)
#include "window_fit_test.moc"
