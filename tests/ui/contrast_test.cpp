// Qt Test of what the navy theme looks like: the real window and About box
// are drawn with the theme and the contrast of what a person has to read or
// see is measured in the drawn pixels, as WCAG 2 defines it (relative
// luminance, (L1 + 0.05) / (L2 + 0.05)): at least 4.5:1 for text, links and
// placeholders, 3:1 for indicators and scroll bar handles. Disabled controls
// must still be readable and look different from enabled ones; Repair is
// the default button.
#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QTextEdit>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>

#include "jpeg_repair_ui/jpeg_repair_panel.hpp"
#include "standalone_app_common/about_dialog.hpp"
#include "standalone_app_common/standalone_app.hpp"
#include "standalone_app_common/standalone_main_window.hpp"
#include "support/fixtures.hpp"
#include "ui_test_support.hpp"

using ui_test::q;
using ui_test::widget;

namespace {

double channel(int value) {
  const double c = value / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(QColor c) {
  return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}

double contrast(QColor a, QColor b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// What a region of a drawing shows: its background (the commonest colour),
// the colour that stands out most from it (the core of a glyph, an
// outline), and the commonest colour clearly unlike the background (the
// fill of a checked indicator, a scroll bar handle).
struct Region {
  QColor background;
  QColor strongest;
  QColor shape;
};

Region measure(const QImage& image, QRect rect) {
  std::map<QRgb, int> counts;
  for (int y = rect.top(); y <= rect.bottom(); ++y) {
    for (int x = rect.left(); x <= rect.right(); ++x) ++counts[image.pixel(x, y) | 0xFF000000u];
  }
  Region out;
  out.background = QColor(std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
                            return a.second < b.second;
                          })->first);
  double strongest = 1.0;
  int shape_count = 0;
  for (const auto& [rgb, count] : counts) {
    const double ratio = contrast(QColor(rgb), out.background);
    if (ratio > strongest) {
      strongest = ratio;
      out.strongest = QColor(rgb);
    }
    if (ratio >= 1.5 && count > shape_count) {
      shape_count = count;
      out.shape = QColor(rgb);
    }
  }
  if (!out.strongest.isValid()) out.strongest = out.background;
  if (!out.shape.isValid()) out.shape = out.background;
  return out;
}

// A widget's rectangle in the coordinates of the top-level drawing.
QRect in_window(const QWidget* w, QRect part = {}) {
  if (part.isNull()) part = w->rect();
  return QRect(w->mapTo(w->window(), part.topLeft()), part.size());
}

// The indicator of a check box or radio button, as its style lays it out.
QRect indicator_of(QAbstractButton* button) {
  QStyleOptionButton option;
  option.initFrom(button);
  const bool radio = qobject_cast<QRadioButton*>(button) != nullptr;
  const int w = button->style()->pixelMetric(radio ? QStyle::PM_ExclusiveIndicatorWidth : QStyle::PM_IndicatorWidth,
                                             &option, button);
  const int h = button->style()->pixelMetric(
      radio ? QStyle::PM_ExclusiveIndicatorHeight : QStyle::PM_IndicatorHeight, &option, button);
  // Beside the first line of text, with a little of the background around.
  const int line = std::max(button->fontMetrics().height(), h);
  return QRect(0, 0, w + 4, line + 4);
}

}  // namespace

class ContrastTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void readable_data();
  void readable();
  void disabled_controls_look_disabled();
  void repair_is_the_default_button();

 private:
  std::unique_ptr<StandaloneMainWindow> window_;
  JpegRepairPanel* panel_ = nullptr;
  std::unique_ptr<AboutDialog> about_;
  korvel_test::TempDir tmp_;
};

void ContrastTest::initTestCase() {
  standalone_app::detail::apply_dark_theme(*qobject_cast<QApplication*>(QCoreApplication::instance()));
  panel_ = new JpegRepairPanel;
  window_ = std::make_unique<StandaloneMainWindow>("Korvel JPEG Repair", q(tmp_ / "logo.png"), panel_);
  // Tall enough that nothing scrolls out of the drawing.
  window_->resize(1000, 1400);
  window_->show();
  QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
  // RAW mode disables the tail-recovery box; the standard structure shows
  // an unchecked box; a selected result; a log long enough to scroll.
  widget<QCheckBox>(panel_, "recover_tail_checkbox")->setChecked(false);
  ui_test::click_indicator(widget<QCheckBox>(panel_, "raw_container_checkbox"));
  ui_test::click_indicator(widget<QRadioButton>(panel_, "noref_radio"));
  auto* results = widget<QListWidget>(panel_, "results_list");
  results->addItem("\u2713 IMG_0001.jpg");
  results->setCurrentRow(0);
  QStringList lines;
  for (int i = 0; i < 200; ++i) lines.append(QString("Checking IMG_%1.CR3 for an intact embedded preview...").arg(i));
  widget<QTextEdit>(panel_, "log")->setPlainText(lines.join('\n'));
  about_ = std::make_unique<AboutDialog>("Korvel JPEG Repair", q(tmp_ / "logo.png"));
  about_->show();
  QVERIFY(QTest::qWaitForWindowExposed(about_.get()));
}

void ContrastTest::readable_data() {
  QTest::addColumn<QString>("what");
  QTest::addColumn<double>("needed");
  // Texts.
  for (const char* what : {"information text", "placeholder", "radio button text", "group box title",
                           "disabled check box text", "selected result", "preview text", "button text",
                           "disabled button text", "default button text", "About link", "About requirement"}) {
    QTest::newRow(what) << QString(what) << 4.5;
  }
  // Indicators and other parts of controls.
  for (const char* what : {"unchecked check box", "checked check box", "unchecked radio button",
                           "checked radio button", "disabled check box", "scroll bar handle"}) {
    QTest::newRow(what) << QString(what) << 3.0;
  }
}

void ContrastTest::readable() {
  QFETCH(QString, what);
  QFETCH(double, needed);
  const QImage drawing = window_->grab().toImage();
  const QImage about = about_->grab().toImage();
  auto* fast = widget<QCheckBox>(panel_, "skip_full_search_checkbox");
  auto* raw = widget<QCheckBox>(panel_, "raw_container_checkbox");
  auto* tail = widget<QCheckBox>(panel_, "recover_tail_checkbox");
  auto* ref_radio = widget<QRadioButton>(panel_, "ref_radio");
  auto* noref_radio = widget<QRadioButton>(panel_, "noref_radio");
  auto* progressive = widget<QCheckBox>(panel_, "progressive_checkbox");
  QVERIFY(raw->isChecked() && fast->isChecked() && !tail->isChecked() && !tail->isEnabled());
  QVERIFY(noref_radio->isChecked() && progressive->isVisible() && !progressive->isChecked());

  // (drawing, region, which colour against the background)
  const QImage* image = &drawing;
  QRect region;
  bool shape = false;
  const auto text_of = [](QAbstractButton* b) { return in_window(b, b->rect().adjusted(indicator_of(b).width(), 0, 0, 0)); };
  if (what == "information text") {
    region = in_window(widget<QLabel>(panel_, "info_label"));
  } else if (what == "placeholder") {
    auto* input = widget<QLineEdit>(panel_, "out_path_input");
    QVERIFY(input->text().isEmpty() && !input->placeholderText().isEmpty());
    region = in_window(input, input->rect().adjusted(2, 2, -2, -2));
  } else if (what == "radio button text") {
    region = text_of(ref_radio);
  } else if (what == "group box title") {
    auto* box = noref_radio->parentWidget();
    region = in_window(box, QRect(0, 0, box->width(), ref_radio->y()));
  } else if (what == "disabled check box text") {
    region = text_of(tail);
  } else if (what == "selected result") {
    auto* results = widget<QListWidget>(panel_, "results_list");
    region = in_window(results->viewport(), results->visualItemRect(results->item(0)));
  } else if (what == "preview text") {
    region = in_window(widget<QLabel>(panel_, "preview_label"), widget<QLabel>(panel_, "preview_label")->contentsRect());
  } else if (what == "button text") {
    region = in_window(widget<QPushButton>(panel_, "out_browse_btn"));
  } else if (what == "disabled button text") {
    region = in_window(widget<QPushButton>(panel_, "stop_btn"));
  } else if (what == "default button text") {
    region = in_window(widget<QPushButton>(panel_, "repair_btn"));
  } else if (what == "About link" || what == "About requirement") {
    image = &about;
    auto* label = widget<QLabel>(about_.get(), what == "About link" ? "about_contact" : "about_requirements");
    region = in_window(label);
    if (what == "About link") {
      // The link is the end of the first line, "Website: <link>", centred.
      const QFontMetrics metrics = label->fontMetrics();
      const QString site = standalone_app::website();
      const int line = metrics.horizontalAdvance("Website: " + site);
      const int left = (label->width() - line) / 2 + metrics.horizontalAdvance("Website: ") + 3;
      region = in_window(label, QRect(left, 0, metrics.horizontalAdvance(site) - 3, label->height() / 2));
    }
  } else if (what == "unchecked check box") {
    region = in_window(progressive, indicator_of(progressive));
  } else if (what == "checked check box") {
    region = in_window(fast, indicator_of(fast));
    shape = true;
  } else if (what == "unchecked radio button") {
    region = in_window(ref_radio, indicator_of(ref_radio));
  } else if (what == "checked radio button") {
    region = in_window(noref_radio, indicator_of(noref_radio));
    shape = true;
  } else if (what == "disabled check box") {
    region = in_window(tail, indicator_of(tail));
  } else if (what == "scroll bar handle") {
    QScrollBar* bar = widget<QTextEdit>(panel_, "log")->verticalScrollBar();
    QVERIFY(bar->isVisible());
    region = in_window(bar);
    shape = true;
  }
  QVERIFY2(!region.isEmpty() && image->rect().contains(region), qPrintable(what));
  const Region seen = measure(*image, region);
  const QColor colour = shape ? seen.shape : seen.strongest;
  const double ratio = contrast(colour, seen.background);
  qInfo("%-24s %s on %s: %.2f:1", qPrintable(what), qPrintable(colour.name()), qPrintable(seen.background.name()),
        ratio);
  QVERIFY2(ratio >= needed, qPrintable(QString("%1: %2:1 < %3:1").arg(what).arg(ratio, 0, 'f', 2).arg(needed)));
}

void ContrastTest::disabled_controls_look_disabled() {
  // While a run goes on, the disabled Repair sits beside the enabled Stop;
  // a disabled check box beside enabled ones. Each pair must differ to the
  // eye: in the text's brightness and in the button's fill.
  auto* repair = widget<QPushButton>(panel_, "repair_btn");
  auto* stop = widget<QPushButton>(panel_, "stop_btn");
  auto* browse = widget<QPushButton>(panel_, "out_browse_btn");
  repair->setEnabled(false);
  stop->setEnabled(true);
  const QImage drawing = window_->grab().toImage();
  const Region off = measure(drawing, in_window(repair));
  const Region on = measure(drawing, in_window(stop));
  const Region plain = measure(drawing, in_window(browse));
  repair->setEnabled(true);
  stop->setEnabled(false);
  qInfo("enabled Stop %s on %s, disabled Repair %s on %s", qPrintable(on.strongest.name()),
        qPrintable(on.background.name()), qPrintable(off.strongest.name()), qPrintable(off.background.name()));
  QVERIFY(contrast(off.strongest, off.background) >= 4.5);
  QVERIFY(contrast(on.strongest, off.strongest) >= 1.8);
  QVERIFY(on.background != off.background);
  QCOMPARE(on.background, plain.background);

  auto* tail = widget<QCheckBox>(panel_, "recover_tail_checkbox");
  auto* raw = widget<QCheckBox>(panel_, "raw_container_checkbox");
  const QRect text = tail->rect().adjusted(indicator_of(tail).width(), 0, 0, 0);
  const Region tail_text = measure(drawing, in_window(tail, text));
  const Region raw_text = measure(drawing, in_window(raw, raw->rect().adjusted(indicator_of(raw).width(), 0, 0, 0)));
  QVERIFY(!tail->isEnabled() && raw->isEnabled());
  QVERIFY(contrast(raw_text.strongest, tail_text.strongest) >= 1.8);
}

void ContrastTest::repair_is_the_default_button() {
  auto* repair = widget<QPushButton>(panel_, "repair_btn");
  QVERIFY(repair->isDefault());
  // Drawn as the default: the accent fill, not the other buttons' fill.
  const QImage drawing = window_->grab().toImage();
  const Region repair_seen = measure(drawing, in_window(repair));
  const Region browse_seen = measure(drawing, in_window(widget<QPushButton>(panel_, "out_browse_btn")));
  QCOMPARE(repair_seen.background, QColor(standalone_app::ACCENT_STRONG));
  QVERIFY(browse_seen.background != repair_seen.background);

  // Enter in a text field presses it: here the start stops at its first
  // check, the empty list.
  auto* out = widget<QLineEdit>(panel_, "out_path_input");
  out->setFocus();
  ui_test::ModalWatcher watcher;
  QTest::keyClick(out, Qt::Key_Return);
  QCOMPARE(watcher.seen().size(), std::size_t(1));
  QCOMPARE(watcher.seen()[0].text, QString("Add at least one corrupted photo to repair."));
}

QTEST_MAIN(ContrastTest)
#include "contrast_test.moc"
