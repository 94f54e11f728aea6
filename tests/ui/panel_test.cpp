// Qt Test of the repair panel without a repair run: the start-up state of
// every widget, the rows that follow the header source, collecting inputs
// (dialogs, drops, the folder filter, the automatic "Fix" folder) and the
// warnings that stop a start, each observed without a blocking dialog.
#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTest>
#include <QTextEdit>
#include <QVBoxLayout>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <unistd.h>

#include "jpeg_repair/header.hpp"
#include "jpeg_repair_ui/jpeg_repair_panel.hpp"
#include "support/fixtures.hpp"
#include "ui_test_support.hpp"

using ui_test::button_with_text;
using ui_test::choose;
using ui_test::DialogAnswer;
using ui_test::ModalWatcher;
using ui_test::q;
using ui_test::widget;

namespace {

// The expected texts are spelled out here as literals instead of being read from the panel, so a
// changed word, space or tag in a label or tooltip fails startup_state. They are compared through
// QString::fromUtf8, and the markup inside this one is part of the comparison, because text()
// returns the rich text source.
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
const char* const RAW_TIP1 =
    "Camera RAW formats embed a full JPEG preview photo alongside the actual raw sensor "
    "data. When ransomware only encrypts the start of a file, that embedded preview is very "
    "often left completely intact even though the outer file won't open -- this mode finds "
    "and extracts it directly first, with no repair needed at all in that case. Only falls "
    "back to header-replacement repair (using the reference/no-reference option below) if "
    "the preview itself turns out damaged too.";
// The RAW checkbox has a single tooltip made of two parts. startup_state joins them with one
// newline, so neither part may begin or end with a line break of its own.
const char* const RAW_TIP2 =
    "This recovers the embedded preview photo, not the full-resolution raw sensor data -- "
    "there's no way to verify a repair against raw pixel data the way there is for JPEG's "
    "own marker structure.";
const char* const FAST_TEXT =
    "Fast mode -- skip the slow full-repair search and go straight to fragment recovery "
    "(uncheck only if you specifically want the slower, pixel-exact search tried first)";
// The two spaces after "header --" are part of the expected tooltip. startup_state checks that
// spot separately, so tidying the spacing here alone breaks the test.
const char* const FAST_TIP =
    "Checked by default because the full-repair search can take several minutes PER FILE "
    "before giving up when it's genuinely impossible for these files (e.g. ransomware that "
    "corrupts several scattered chunks instead of just the header --  confirmed to be the "
    "common case for this business's real caseload), while the fragment-recovery fallback "
    "below reaches the same result in about 1 second per file. Uncheck this only if you "
    "specifically want the full, pixel-exact search attempted first -- it still "
    "automatically falls back to fragment recovery if that fails, it just takes longer to "
    "get there.";
const char* const QUALITY_TIP =
    "Confirmed by testing against several real camera photos that decoded color accuracy "
    "improves sharply up to 96 and doesn't improve further above it -- most phone/camera "
    "photos are saved at a high \"fine\" quality like this, not the lower quality common in "
    "web images. Lower this only if you have a specific reason to believe this camera used a "
    "lower quality setting.";
const char* const PROG_TEXT =
    "Photo came from a messaging app (WhatsApp/Telegram/etc.), not straight off a camera";
const char* const PROG_TIP =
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
// The dialogs are expected to offer this filter and the one below in different orders: adding
// inputs puts "All files" first, choosing a reference puts this one first. The patterns match only
// the end of a name, so "a.jpg.locked" would not pass this filter.
const char* const PHOTO_FILTER =
    "Photos and RAW files (*.jpg *.jpeg *.arw *.cr2 *.cr3 *.nef *.dng *.orf *.raf *.rw2 *.pef *.srw *.x3f)";
const char* const ALL_FILES = "All files (*.*)";

// Copies the item texts in row order, so a test can compare the content and the order of a list in
// one step. An empty list gives an empty QStringList.
QStringList list_texts(QListWidget* list) {
  QStringList out;
  for (int i = 0; i < list->count(); ++i) out.append(list->item(i)->text());
  return out;
}

// Searches all descendants of root, not only direct children, and needs the whole text to be
// equal. Passing a row widget instead of the panel therefore also proves that the label sits in
// that row.
bool has_label(QWidget* root, const QString& text) {
  for (QLabel* l : root->findChildren<QLabel*>()) {
    if (l->text() == text) return true;
  }
  return false;
}

}  // namespace

// Qt Test calls the private slots in the order of their declaration. A slot ending in _data is not
// a test itself: it fills a table, and the slot of the same name without the suffix then runs once
// per row. Every test builds its own panel, so no widget state passes from one to the next.
class PanelTest : public QObject {
  Q_OBJECT

 private slots:
  void startup_state();
  void layout_order();
  void long_option_texts_wrap_data();
  void long_option_texts_wrap();
  void rows_follow_header_source_data();
  void rows_follow_header_source();
  void add_files_through_dialog();
  void add_folder_filters_and_sorts();
  void browse_dialogs();
  void remove_and_clear();
  void dropped_files_and_folders();
  void fix_folder_failure_keeps_panel_usable();
  void unlistable_folder_warns();
  void validation_warnings_data();
  void validation_warnings();
  void validation_follows_the_order_of_the_steps();
};

// Looks up each widget by object name and checks the pointer before using it, since a failed
// QVERIFY leaves the function and so prevents a null dereference. The panel is never shown here,
// which limits the checks to properties that hold without a visible window.
void PanelTest::startup_state() {
  JpegRepairPanel panel;
  QCOMPARE(panel.worker(), nullptr);

  auto* info = widget<QLabel>(&panel, "info_label");
  QVERIFY(info);
  QCOMPARE(info->text(), QString::fromUtf8(INFO_TEXT));
  QCOMPARE(info->textFormat(), Qt::RichText);
  QVERIFY(info->wordWrap());

  auto* raw = widget<QCheckBox>(&panel, "raw_container_checkbox");
  QVERIFY(raw);
  QCOMPARE(raw->text(), QString::fromUtf8(RAW_TEXT));
  QVERIFY(!raw->isChecked());
  // Compared as one string, so the order of the two parts and the single line break between them
  // are checked as well.
  QCOMPARE(raw->toolTip(), QString::fromUtf8(RAW_TIP1) + "\n" + QString::fromUtf8(RAW_TIP2));

  auto* fast = widget<QCheckBox>(&panel, "skip_full_search_checkbox");
  QVERIFY(fast);
  QCOMPARE(fast->text(), QString::fromUtf8(FAST_TEXT));
  QVERIFY(fast->isChecked());
  QCOMPARE(fast->toolTip(), QString::fromUtf8(FAST_TIP));
  // Guards the double space on its own, so that a change made to both the panel and FAST_TIP would
  // still be noticed.
  QVERIFY(fast->toolTip().contains("header --  confirmed"));

  auto* tail = widget<QCheckBox>(&panel, "recover_tail_checkbox");
  QVERIFY(tail);
  QVERIFY(tail->isChecked());
  QVERIFY(tail->text().contains("encrypted in place"));
  QVERIFY(tail->toolTip().contains("without recompression"));

  auto* own_radio = widget<QRadioButton>(&panel, "own_radio");
  auto* ref_radio = widget<QRadioButton>(&panel, "ref_radio");
  auto* noref_radio = widget<QRadioButton>(&panel, "noref_radio");
  QVERIFY(own_radio && ref_radio && noref_radio);
  // Qt makes radio buttons exclusive among siblings of the same parent. The parent comparisons
  // below therefore also protect the behaviour that choosing one source clears the other two.
  auto* source_box = qobject_cast<QGroupBox*>(ref_radio->parentWidget());
  QVERIFY(source_box);
  QCOMPARE(noref_radio->parentWidget(), source_box);
  QCOMPARE(own_radio->parentWidget(), source_box);
  // The photo's own header comes first in the group.
  QCOMPARE(source_box->layout()->indexOf(own_radio), 0);
  QCOMPARE(source_box->layout()->indexOf(ref_radio), 1);
  QCOMPARE(own_radio->text(), QString("Rebuild each photo's header from what survived (no reference)"));
  QVERIFY(!own_radio->isChecked());
  QCOMPARE(source_box->title(), QString("Header source (used only if direct extraction isn't enough)"));
  QCOMPARE(ref_radio->text(), QString("Use a reference photo (most accurate)"));
  QCOMPARE(noref_radio->text(), QString("No reference available -- use standard JPEG structure (best-effort)"));
  // The reference photo is the preselected source although it is second in the group. Later tests
  // rely on this: they press Repair without touching the radio buttons and expect the reference
  // checks to run.
  QVERIFY(ref_radio->isChecked());
  QVERIFY(!noref_radio->isChecked());

  auto* ref_row = widget<QWidget>(&panel, "ref_row_widget");
  QVERIFY(ref_row);
  // Zero margins keep the wrapped row flush with the other rows of the column; a nested layout
  // would otherwise add the style's default margins.
  QCOMPARE(ref_row->layout()->contentsMargins(), QMargins(0, 0, 0, 0));
  QVERIFY(has_label(ref_row, "Reference:"));
  auto* ref_input = widget<QLineEdit>(&panel, "ref_path_input");
  QVERIFY(ref_input);
  QCOMPARE(ref_input->placeholderText(), QString("Select a known-good reference photo..."));
  QVERIFY(ref_input->text().isEmpty());
  QVERIFY(button_with_text(ref_row, "Browse..."));

  auto* noref_row = widget<QWidget>(&panel, "noref_row_widget");
  QVERIFY(noref_row);
  QCOMPARE(noref_row->layout()->contentsMargins(), QMargins(0, 0, 0, 0));
  for (const char* label : {"Width:", "Height:", "Subsampling:", "Quality guess:"}) {
    QVERIFY2(has_label(noref_row, label), label);
  }
  // One row per spin box, so the three share the same checks and a missing one is reported by its
  // name. For example, width_spin must accept 1 to 100000 and start at 4000.
  struct SpinCase {
    const char* name;
    int minimum, maximum, value;
  };
  // The upper limit of 100000 for width and height is above the 65535 that a JPEG frame can
  // declare. The validation tests depend on that: setValue(70000) is kept as it is instead of
  // being clamped.
  for (const SpinCase& c : {SpinCase{"width_spin", 1, 100000, 4000}, SpinCase{"height_spin", 1, 100000, 3000},
                            SpinCase{"quality_spin", 1, 100, 96}}) {
    auto* spin = widget<QSpinBox>(&panel, c.name);
    QVERIFY2(spin, c.name);
    QCOMPARE(spin->minimum(), c.minimum);
    QCOMPARE(spin->maximum(), c.maximum);
    QCOMPARE(spin->value(), c.value);
  }
  QCOMPARE(widget<QSpinBox>(&panel, "quality_spin")->toolTip(), QString::fromUtf8(QUALITY_TIP));
  auto* combo = widget<QComboBox>(&panel, "subsampling_combo");
  QVERIFY(combo);
  QCOMPARE(combo->count(), 3);
  // Only the displayed text carries the "(most common)" remark; validation_warnings passes the
  // plain "4:2:0" to the engine for the same choice.
  QCOMPARE(combo->itemText(0), QString("4:2:0 (most common)"));
  QCOMPARE(combo->itemText(1), QString("4:2:2"));
  QCOMPARE(combo->itemText(2), QString("4:4:4"));
  QCOMPARE(combo->currentIndex(), 0);

  auto* progressive = widget<QCheckBox>(&panel, "progressive_checkbox");
  QVERIFY(progressive);
  QCOMPARE(progressive->text(), QString::fromUtf8(PROG_TEXT));
  QCOMPARE(progressive->toolTip(), QString::fromUtf8(PROG_TIP));
  QVERIFY(!progressive->isChecked());

  auto* hint = widget<QLabel>(&panel, "noref_hint");
  QVERIFY(hint);
  QCOMPARE(hint->text(), QString::fromUtf8(NOREF_HINT));
  QVERIFY(hint->wordWrap());

  QVERIFY(has_label(&panel, "Corrupted photo(s):"));
  for (const char* text : {"Add file(s)...", "Add folder...", "Remove selected", "Clear"}) {
    QVERIFY2(button_with_text(&panel, text), text);
  }
  auto* list = widget<QListWidget>(&panel, "corrupted_list");
  QVERIFY(list);
  QCOMPARE(list->selectionMode(), QAbstractItemView::ExtendedSelection);
  QCOMPARE(list->count(), 0);
  QVERIFY(list->acceptDrops());

  QVERIFY(has_label(&panel, "Save to:"));
  auto* out = widget<QLineEdit>(&panel, "out_path_input");
  QVERIFY(out);
  QCOMPARE(out->placeholderText(), QString("Select an output folder for the repaired copies..."));
  QVERIFY(out->text().isEmpty());
  // The reference row already has a button with this text, so the extra argument 1 is needed to
  // ask for the second match in the panel.
  QVERIFY(button_with_text(&panel, "Browse...", 1));

  auto* repair = widget<QPushButton>(&panel, "repair_btn");
  auto* stop = widget<QPushButton>(&panel, "stop_btn");
  QVERIFY(repair && stop);
  QCOMPARE(repair->text(), QString("Repair"));
  QCOMPARE(stop->text(), QString("Stop"));
  QVERIFY(repair->isEnabled());
  QVERIFY(!stop->isEnabled());

  auto* progress = widget<QProgressBar>(&panel, "progress_bar");
  QVERIFY(progress);
  // Uses isHidden because the panel has not been shown: isVisible would be false for every child
  // here, while isHidden is true only for a widget that is explicitly hidden.
  QVERIFY(progress->isHidden());

  auto* log = widget<QTextEdit>(&panel, "log");
  QVERIFY(log);
  QVERIFY(log->isReadOnly());
  QVERIFY(log->toPlainText().isEmpty());

  auto* results = widget<QListWidget>(&panel, "results_list");
  QVERIFY(results);
  QCOMPARE(results->selectionMode(), QAbstractItemView::SingleSelection);
  QCOMPARE(results->maximumWidth(), 280);
  auto* results_box = qobject_cast<QGroupBox*>(results->parentWidget());
  QVERIFY(results_box);
  QCOMPARE(results_box->title(), QString("Results (select a repaired file to preview it)"));

  auto* preview = widget<QLabel>(&panel, "preview_label");
  QVERIFY(preview);
  QCOMPARE(preview->text(), QString("Select a repaired file above to preview it here."));
  QCOMPARE(preview->alignment(), Qt::AlignCenter);
  QCOMPARE(preview->minimumSize(), QSize(320, 320));
  QVERIFY(preview->wordWrap());
  QCOMPARE(preview->styleSheet(), QString("QLabel { background: #202020; color: #999; border: 1px solid #444; }"));
  // The preview must share the group box with the results list, so that both move and resize
  // together as one row of the column.
  QCOMPARE(preview->parentWidget(), results_box);
}

// Walks the column item by item against a table, so a widget that is added, removed or moved makes
// the test fail at the first row that differs.
void PanelTest::layout_order() {
  JpegRepairPanel panel;
  // One column of controls, inside the panel's scroll area.
  auto* scroll = widget<QScrollArea>(&panel, "panel_scroll");
  QVERIFY(scroll);
  QCOMPARE(panel.layout()->count(), 1);
  QCOMPARE(panel.layout()->itemAt(0)->widget(), scroll);
  // With widgetResizable on, the scroll area resizes its content to the available space. Without
  // it the stretch factors checked below would have no extra height to share out.
  QVERIFY(scroll->widgetResizable());
  auto* layout = qobject_cast<QVBoxLayout*>(scroll->widget()->layout());
  QVERIFY(layout);
  // Widgets and rows top to bottom, with the stretch factor of each.
  struct Row {
    const char* name;  // object name of the widget, or nullptr for a row layout
    int stretch;
  };
  // Sixteen rows, index 0 to 15. The rows without a name are plain layouts at 9, 11 and 12. Spare
  // height is shared 1:1:2 between corrupted_list, log and results_group, so of 400 spare pixels
  // the results would get about 200.
  const Row rows[] = {{"info_label", 0},         {"raw_container_checkbox", 0}, {"skip_full_search_checkbox", 0},
                      {"recover_tail_checkbox", 0}, {"header_source_group", 0}, {"ref_row_widget", 0},         {"noref_row_widget", 0},
                      {"progressive_checkbox", 0}, {"noref_hint", 0},            {nullptr, 0},
                      {"corrupted_list", 1},      {nullptr, 0},                  {nullptr, 0},
                      {"progress_bar", 0},        {"log", 1},                    {"results_group", 2}};
  // The counts must agree before the loop starts, because the loop runs over the layout and uses
  // the same index for rows; a longer layout would read past the end of the table.
  QCOMPARE(layout->count(), int(std::size(rows)));
  for (int i = 0; i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    // A layout has no widget to look up a name from, so for these rows only the kind of item is
    // checked, and the row number serves as the failure message.
    if (rows[i].name == nullptr) {
      QVERIFY2(item->layout() != nullptr, qPrintable(QString("row %1").arg(i)));
    } else {
      QVERIFY2(item->widget() != nullptr, rows[i].name);
      QCOMPARE(item->widget()->objectName(), QString(rows[i].name));
    }
    QCOMPARE(layout->stretch(i), rows[i].stretch);
  }
  // The row of the Repair and Stop buttons.
  QLayout* buttons = layout->itemAt(12)->layout();
  QCOMPARE(buttons->itemAt(0)->widget()->objectName(), QString("repair_btn"));
  QCOMPARE(buttons->itemAt(1)->widget()->objectName(), QString("stop_btn"));
}

// The row name and the value are the same string, so a failure names the option concerned. Four
// check boxes and one radio button are covered, which is why the test works with their common
// base, QAbstractButton.
void PanelTest::long_option_texts_wrap_data() {
  QTest::addColumn<QString>("name");
  for (const char* name : {"raw_container_checkbox", "skip_full_search_checkbox", "recover_tail_checkbox",
                           "progressive_checkbox", "noref_radio"}) {
    QTest::newRow(name) << QString(name);
  }
}

void PanelTest::long_option_texts_wrap() {
  // Narrower than its text, an option takes more lines instead of making
  // the panel wider, and the whole wrapped text still works as the button.
  QFETCH(QString, name);
  JpegRepairPanel panel;
  panel.show();
  auto* option = widget<QAbstractButton>(&panel, qPrintable(name));
  QVERIFY(option);
  // The width the text would need on a single line, in the option's own font, so that the
  // expectations below follow the font of the machine running the test.
  const int one_line = option->fontMetrics().horizontalAdvance(option->text());
  const int narrow = 240;
  // The minimum width is what could force the panel to grow. A plain check box would report the
  // width of its full text here, so this fails if the wrapping is lost.
  QVERIFY(option->minimumSizeHint().width() <= narrow);
  QVERIFY(option->hasHeightForWidth());
  // A lower bound for the number of lines: a text 600 px wide gives 600 / 240 + 1 = 3, so at least
  // three font heights are required. Breaking at words and the room for the indicator can only add
  // lines.
  const int lines = one_line / narrow + 1;
  QVERIFY2(option->heightForWidth(narrow) >= lines * option->fontMetrics().height(),
           qPrintable(QString("%1 px for %2 lines").arg(option->heightForWidth(narrow)).arg(lines)));
  // The 40 px on top of the text width leave room for the indicator, so the wider case needs no
  // wrapping. The height must really shrink there, which a fixed large height would not do.
  QVERIFY(option->heightForWidth(narrow) > option->heightForWidth(one_line + 40));

  // Laid out that narrow, the last line is as much the button as the first.
  option->setParent(nullptr);
  option->resize(narrow, option->heightForWidth(narrow));
  option->show();
  const bool before = option->isChecked();
  // The point is 40 px from the left edge and 6 px above the bottom, so it falls on the last line
  // of text, well below the first one.
  QTest::mouseClick(option, Qt::LeftButton, Qt::NoModifier, QPoint(40, option->height() - 6));
  // Comparing with the earlier state suits both kinds of start value: skip_full_search_checkbox
  // goes from checked to unchecked, the others from unchecked to checked. A radio button toggles
  // this way only because noref_radio starts unchecked.
  QCOMPARE(option->isChecked(), !before);
  delete option;
}

void PanelTest::rows_follow_header_source_data() {
  QTest::addColumn<QString>("source");
  for (const char* source : {"own_radio", "ref_radio", "noref_radio"}) QTest::newRow(source) << QString(source);
}

void PanelTest::rows_follow_header_source() {
  QFETCH(QString, source);
  JpegRepairPanel panel;
  // isVisible is true only if the widget and all its ancestors are shown, so the panel has to be
  // shown before the row checks below mean anything.
  panel.show();
  auto* chosen = widget<QRadioButton>(&panel, qPrintable(source));
  // Go through every other source first so that each switch of the rows is
  // exercised on the way.
  for (const char* other : {"own_radio", "ref_radio", "noref_radio"})
    if (source != other) ui_test::click_indicator(widget<QRadioButton>(&panel, other));
  ui_test::click_indicator(chosen);
  QVERIFY(chosen->isChecked());
  const bool reference = source == "ref_radio";
  const bool standard = source == "noref_radio";

  // The source that rebuilds the header from the photo itself has no settings: for "own_radio"
  // both flags are false, and the reference row and all three standard-structure widgets have to
  // be hidden.
  QCOMPARE(widget<QWidget>(&panel, "ref_row_widget")->isVisible(), reference);
  QCOMPARE(widget<QWidget>(&panel, "noref_row_widget")->isVisible(), standard);
  QCOMPARE(widget<QWidget>(&panel, "progressive_checkbox")->isVisible(), standard);
  QCOMPARE(widget<QWidget>(&panel, "noref_hint")->isVisible(), standard);
  for (const char* always : {"info_label", "raw_container_checkbox", "skip_full_search_checkbox",
                             "recover_tail_checkbox", "corrupted_list",
                             "out_path_input", "repair_btn", "stop_btn", "log", "results_list", "preview_label"}) {
    QVERIFY2(widget<QWidget>(&panel, always)->isVisible(), always);
  }
  QVERIFY(!widget<QWidget>(&panel, "progress_bar")->isVisible());

  // RAW mode has no tail recovery: its box is disabled while RAW is on,
  // whatever the header source.
  auto* raw = widget<QCheckBox>(&panel, "raw_container_checkbox");
  auto* tail = widget<QCheckBox>(&panel, "recover_tail_checkbox");
  // The box is tried in three states, enabled, disabled and enabled again, so a handler that only
  // ever disables it does not pass.
  QVERIFY(tail->isEnabled());
  ui_test::click_indicator(raw);
  QVERIFY(!tail->isEnabled());
  ui_test::click_indicator(raw);
  QVERIFY(tail->isEnabled());
}

void PanelTest::add_files_through_dialog() {
  korvel_test::TempDir tmp;
  const auto in = tmp.path() / "in";
  std::filesystem::create_directories(in);
  // The second extension stands for a renamed photo. It is the case that needs the "All files"
  // filter, since the photo patterns look at the end of the name only.
  korvel_test::write_bytes(in / "a.jpg.locked", korvel_test::random_bytes(100, 1));
  korvel_test::write_bytes(in / "b.jpg", korvel_test::random_bytes(100, 2));

  JpegRepairPanel panel;
  panel.show();
  auto* list = widget<QListWidget>(&panel, "corrupted_list");
  auto* out = widget<QLineEdit>(&panel, "out_path_input");

  DialogAnswer seen;
  {
    // A modal dialog keeps mouseClick from returning until it is closed, so the watcher that
    // answers it has to exist before the click. The braces end its life before the next dialog
    // gets a watcher of its own.
    ModalWatcher watcher(choose(q(in), {"b.jpg", "a.jpg.locked"}, &seen));
    QTest::mouseClick(button_with_text(&panel, "Add file(s)..."), Qt::LeftButton);
    QCOMPARE(watcher.seen().size(), std::size_t(1));
  }
  QCOMPARE(seen.title, QString("Select corrupted photo(s)"));
  // "All files" must be both first and selected, or a file such as a.jpg.locked would be missing
  // from the dialog until the user changes the filter.
  QCOMPARE(seen.filters, QStringList({ALL_FILES, PHOTO_FILTER}));
  QCOMPARE(seen.selected_filter, QString(ALL_FILES));
  QCOMPARE(seen.mode, QFileDialog::ExistingFiles);
  QCOMPARE(list->count(), 2);
  // The folder is created when the files are added, not when a repair starts, and it lies beside
  // the inputs. The output field was empty until then, which is the condition for this automatic
  // choice.
  QVERIFY(std::filesystem::is_directory(in / "Fix"));
  QCOMPARE(QDir::cleanPath(out->text()), q(in / "Fix"));

  // The same file again is listed again; the output field, now filled, is
  // left alone and no second folder appears.
  const QString before = out->text();
  {
    ModalWatcher watcher(choose(q(in), {"b.jpg"}, &seen));
    QTest::mouseClick(button_with_text(&panel, "Add file(s)..."), Qt::LeftButton);
  }
  QCOMPARE(list->count(), 3);
  QCOMPARE(QFileInfo(list->item(2)->text()).fileName(), QString("b.jpg"));
  // Counts the exact text of the new entry: the result 2 shows that both entries hold the same
  // path, so the list neither merges duplicates nor changes how the path is written.
  QCOMPARE(list_texts(list).count(list->item(2)->text()), 2);
  QCOMPARE(out->text(), before);

  // A cancelled dialog adds nothing.
  {
    ModalWatcher watcher(choose(q(in), {}, &seen));
    QTest::mouseClick(button_with_text(&panel, "Add file(s)..."), Qt::LeftButton);
  }
  QCOMPARE(list->count(), 3);
}

void PanelTest::add_folder_filters_and_sorts() {
  korvel_test::TempDir tmp;
  const auto folder = tmp.path() / "photos";
  std::filesystem::create_directories(folder / "sub.JPG.d");  // a folder is listed by its name alone
  // The names cover the cases of the folder filter: upper and mixed case, a photo extension in the
  // middle of the name, a hidden file, and two names without any photo extension, notes.txt and
  // readme.
  for (const char* name : {"b.jpg", "A.JPG", "photo.jpg.[id-1].locked", "notes.txt", "IMG_1.CR3", "x.Nef",
                           "readme", ".hidden.dng", "pic.jpeg", "scan.x3f"}) {
    korvel_test::write_bytes(folder / name, korvel_test::random_bytes(10, 3));
  }

  JpegRepairPanel panel;
  panel.show();
  auto* list = widget<QListWidget>(&panel, "corrupted_list");
  auto* out = widget<QLineEdit>(&panel, "out_path_input");

  // Cancelled: nothing listed, nothing created.
  DialogAnswer seen;
  {
    ModalWatcher watcher(choose(q(tmp.path()), {}, &seen));
    QTest::mouseClick(button_with_text(&panel, "Add folder..."), Qt::LeftButton);
    QCOMPARE(watcher.seen().size(), std::size_t(1));
  }
  QCOMPARE(seen.title, QString("Select a folder of corrupted photos"));
  QCOMPARE(seen.mode, QFileDialog::Directory);
  // A cancelled dialog has to leave the output field empty too; a "Fix" path set at this point
  // would stop the later choice of a folder from setting its own.
  QCOMPARE(list->count(), 0);
  QVERIFY(out->text().isEmpty());

  {
    ModalWatcher watcher(choose(q(tmp.path()), {"photos"}, &seen));
    QTest::mouseClick(button_with_text(&panel, "Add folder..."), Qt::LeftButton);
  }
  QStringList names;
  for (const QString& path : list_texts(list)) {
    QCOMPARE(QDir::cleanPath(QFileInfo(path).path()), q(folder));
    names.append(QFileInfo(path).fileName());
  }
  // Nine of the eleven entries remain. The order is by character code, not alphabetical without
  // regard to case: the dot comes first, then capitals, then small letters, so IMG_1.CR3 stands
  // before b.jpg. The folder sub.JPG.d is sorted among the files.
  QCOMPARE(names, QStringList({".hidden.dng", "A.JPG", "IMG_1.CR3", "b.jpg", "photo.jpg.[id-1].locked",
                               "pic.jpeg", "scan.x3f", "sub.JPG.d", "x.Nef"}));
  QVERIFY(std::filesystem::is_directory(folder / "Fix"));
  QCOMPARE(QDir::cleanPath(out->text()), q(folder / "Fix"));

  // A folder with no matching entry still gets its "Fix" folder when the
  // output field is empty.
  const auto empty = tmp.path() / "nothing";
  std::filesystem::create_directories(empty);
  korvel_test::write_bytes(empty / "notes.txt", korvel_test::random_bytes(10, 4));
  // Clearing the field is what makes the next check meaningful, because a filled output field is
  // left alone and no new "Fix" folder would be made.
  out->clear();
  list->clear();
  {
    ModalWatcher watcher(choose(q(tmp.path()), {"nothing"}, &seen));
    QTest::mouseClick(button_with_text(&panel, "Add folder..."), Qt::LeftButton);
  }
  QCOMPARE(list->count(), 0);
  QVERIFY(std::filesystem::is_directory(empty / "Fix"));
}

void PanelTest::browse_dialogs() {
  korvel_test::TempDir tmp;
  korvel_test::write_bytes(tmp / "ref.jpg", korvel_test::random_bytes(10, 5));
  std::filesystem::create_directories(tmp / "out");
  JpegRepairPanel panel;
  panel.show();
  auto* ref_input = widget<QLineEdit>(&panel, "ref_path_input");
  auto* out = widget<QLineEdit>(&panel, "out_path_input");
  // Both browse buttons show the same text. This one is found through its row and the other by its
  // object name, so a change in widget order cannot swap them.
  QWidget* ref_browse = button_with_text(widget<QWidget>(&panel, "ref_row_widget"), "Browse...");
  QWidget* out_browse = widget<QPushButton>(&panel, "out_browse_btn");

  DialogAnswer seen;
  {
    ModalWatcher watcher(choose(q(tmp.path()), {"ref.jpg"}, &seen));
    QTest::mouseClick(ref_browse, Qt::LeftButton);
  }
  QCOMPARE(seen.title, QString("Select a known-good reference photo"));
  // The reverse of the order used for adding inputs: a reference should be an intact photo with
  // its normal extension, so the photo filter comes first and is preselected.
  QCOMPARE(seen.filters, QStringList({PHOTO_FILTER, ALL_FILES}));
  QCOMPARE(seen.selected_filter, QString(PHOTO_FILTER));
  QCOMPARE(QDir::cleanPath(ref_input->text()), q(tmp / "ref.jpg"));
  {
    ModalWatcher watcher(choose(q(tmp.path()), {}, &seen));
    QTest::mouseClick(ref_browse, Qt::LeftButton);
  }
  // Cancelling must keep the path chosen before; an empty result copied into the field would erase
  // it.
  QCOMPARE(QDir::cleanPath(ref_input->text()), q(tmp / "ref.jpg"));

  // Filling the field first shows the difference from the automatic "Fix" folder: an explicit
  // choice replaces whatever is there, while the automatic one respects it.
  out->setText("somewhere else");
  {
    ModalWatcher watcher(choose(q(tmp.path()), {"out"}, &seen));
    QTest::mouseClick(out_browse, Qt::LeftButton);
  }
  QCOMPARE(seen.title, QString("Select an output folder"));
  QCOMPARE(seen.mode, QFileDialog::Directory);
  QCOMPARE(QDir::cleanPath(out->text()), q(tmp / "out"));
}

void PanelTest::remove_and_clear() {
  korvel_test::TempDir tmp;
  QStringList paths;
  for (const char* name : {"1.jpg", "2.jpg", "3.jpg", "4.jpg"}) {
    korvel_test::write_bytes(tmp / name, korvel_test::random_bytes(10, 6));
    paths.append(q(tmp / name));
  }
  JpegRepairPanel panel;
  panel.show();
  auto* list = widget<QListWidget>(&panel, "corrupted_list");
  // Drops go to the viewport, the child widget of the list that receives its mouse and drop
  // events, and not to the list widget itself.
  QVERIFY(ui_test::drop_paths(list->viewport(), paths));
  QCOMPARE(list->count(), 4);

  // Ctrl-click selects several items at once.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, list->visualItemRect(list->item(0)).center());
  QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier,
                    list->visualItemRect(list->item(2)).center());
  QCOMPARE(list->selectedItems().size(), 2);
  QTest::mouseClick(button_with_text(&panel, "Remove selected"), Qt::LeftButton);
  // Rows 0 and 2 go, leaving "2.jpg" and "4.jpg". Choosing rows that are not neighbours catches a
  // removal that uses stale indexes after the first row is gone.
  QCOMPARE(list_texts(list), QStringList({paths[1], paths[3]}));
  QTest::mouseClick(button_with_text(&panel, "Clear"), Qt::LeftButton);
  QCOMPARE(list->count(), 0);
}

void PanelTest::dropped_files_and_folders() {
  korvel_test::TempDir tmp;
  const auto loose = tmp.path() / "loose";
  const auto folder = tmp.path() / "folder";
  std::filesystem::create_directories(loose);
  std::filesystem::create_directories(folder);
  korvel_test::write_bytes(loose / "one.jpg.enc", korvel_test::random_bytes(10, 7));
  korvel_test::write_bytes(folder / "b.ARW", korvel_test::random_bytes(10, 8));
  korvel_test::write_bytes(folder / "a.jpg", korvel_test::random_bytes(10, 9));
  korvel_test::write_bytes(folder / "skip.txt", korvel_test::random_bytes(10, 10));

  JpegRepairPanel panel;
  panel.show();
  auto* list = widget<QListWidget>(&panel, "corrupted_list");
  auto* out = widget<QLineEdit>(&panel, "out_path_input");
  // One drop mixes a file and a folder. The file is taken as it is, while the folder is replaced
  // by its matching files.
  QVERIFY(ui_test::drop_paths(list->viewport(), {q(loose / "one.jpg.enc"), q(folder)}));
  QStringList names;
  for (const QString& path : list_texts(list)) names.append(QFileInfo(path).fileName());
  // The order of the drop is kept, and sorting applies only within the folder: "a.jpg" and "b.ARW"
  // are sorted but stay behind "one.jpg.enc", and skip.txt is filtered out.
  QCOMPARE(names, QStringList({"one.jpg.enc", "a.jpg", "b.ARW"}));
  QCOMPARE(QDir::cleanPath(out->text()), q(loose / "Fix"));
  QVERIFY(std::filesystem::is_directory(loose / "Fix"));
  // One drop yields one output folder, taken from its first entry. The second folder must stay
  // untouched although its files are listed too.
  QVERIFY(!std::filesystem::exists(folder / "Fix"));

  // A dropped folder first: its own "Fix" folder.
  out->clear();
  QVERIFY(ui_test::drop_paths(list->viewport(), {q(folder)}));
  QCOMPARE(QDir::cleanPath(out->text()), q(folder / "Fix"));
}

void PanelTest::fix_folder_failure_keeps_panel_usable() {
  korvel_test::TempDir tmp;
  // A regular file where the folder of the inputs should be: "Fix" cannot
  // be created inside it.
  korvel_test::write_bytes(tmp / "blocker", korvel_test::random_bytes(10, 11));
  const QString input = q(tmp / "blocker" / "photo.jpg");

  JpegRepairPanel panel;
  panel.show();
  auto* list = widget<QListWidget>(&panel, "corrupted_list");
  auto* out = widget<QLineEdit>(&panel, "out_path_input");
  const ui_test::RunControls run = ui_test::run_controls(&panel);
  // The path is put straight into the list, since a drop would try to create "Fix" at once. This
  // way the first attempt, and so the warning, comes from pressing Repair.
  list->addItem(input);
  {
    ModalWatcher watcher;
    QTest::mouseClick(run.repair, Qt::LeftButton);
    QCOMPARE(watcher.seen().size(), std::size_t(1));
    QCOMPARE(watcher.seen()[0].title, QString("Could not create output folder"));
    QVERIFY(watcher.seen()[0].text.contains("blocker"));
  }
  // A failed creation must not leave its path behind. A filled field would count as the user's
  // choice and would keep the next attempt from working out a folder again.
  QVERIFY(out->text().isEmpty());
  QCOMPARE(panel.worker(), nullptr);
  QVERIFY(run.repair->isEnabled());
  QVERIFY(!run.stop->isEnabled());
  QVERIFY(widget<QTextEdit>(&panel, "log")->toPlainText().isEmpty());
  QCOMPARE(list->count(), 1);
}

void PanelTest::unlistable_folder_warns() {
  // Access checks do not apply to root, so the folder would be listed without a warning and the
  // test would fail for a reason outside the panel.
  if (::geteuid() == 0) QSKIP("folder permissions do not stop root from listing");
  korvel_test::TempDir tmp;
  const auto locked = tmp.path() / "locked";
  std::filesystem::create_directories(locked);
  korvel_test::write_bytes(locked / "a.jpg", korvel_test::random_bytes(10, 12));
  // The file is written before the permissions are removed, as nothing could be created in the
  // folder afterwards.
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  JpegRepairPanel panel;
  panel.show();
  auto* list = widget<QListWidget>(&panel, "corrupted_list");
  {
    ModalWatcher watcher;
    ui_test::drop_paths(list->viewport(), {q(locked)});
    QCOMPARE(watcher.seen().size(), std::size_t(1));
    QCOMPARE(watcher.seen()[0].title, QString("Could not read folder"));
  }
  // Removing entries from a folder needs write and search permission on it, so both have to be
  // back before the temporary tree can be cleaned up.
  std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
  QCOMPARE(list->count(), 0);
  QVERIFY(widget<QPushButton>(&panel, "repair_btn")->isEnabled());
}

namespace {

// Names the states that validation_warnings prepares. The table carries them as int, so the enum
// needs no metatype of its own, and the test casts the value back for its switch.
enum class Setup { EmptyList, NoReference, MissingReference, InvalidReference, InvalidRawReference, GenericFails };

// Runs an engine call and returns the text of the exception it throws. If nothing is thrown the
// result is empty, which validation_warnings treats as a failure. Only exceptions derived from
// std::exception are caught.
std::string engine_message(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return {};
}

}  // namespace

// Each row gives a state and the single warning it must produce. fix_created is false only for the
// empty list: that check comes before the output folder is made, and without an input there is no
// place to put one. The other rows fail later, so the folder is already there.
void PanelTest::validation_warnings_data() {
  QTest::addColumn<int>("setup");
  QTest::addColumn<QString>("title");
  QTest::addColumn<QString>("text");  // empty: the engine's own message
  QTest::addColumn<bool>("fix_created");
  QTest::newRow("empty list") << int(Setup::EmptyList) << "Missing info"
                              << "Add at least one corrupted photo to repair." << false;
  QTest::newRow("JPEG mode without reference") << int(Setup::NoReference) << "Missing info"
                                               << "Select a valid reference photo." << true;
  QTest::newRow("reference does not exist") << int(Setup::MissingReference) << "Missing info"
                                            << "Select a valid reference photo." << true;
  QTest::newRow("invalid reference file") << int(Setup::InvalidReference) << "Invalid reference file" << QString()
                                          << true;
  QTest::newRow("invalid reference RAW file")
      << int(Setup::InvalidRawReference) << "Invalid reference file" << QString() << true;
  QTest::newRow("standard header cannot be built")
      << int(Setup::GenericFails) << "Could not build a standard header" << QString() << true;
}

void PanelTest::validation_warnings() {
  QFETCH(int, setup);
  QFETCH(QString, title);
  QFETCH(QString, text);
  QFETCH(bool, fix_created);

  korvel_test::TempDir tmp;
  const auto in = tmp.path() / "in";
  std::filesystem::create_directories(in);
  korvel_test::write_bytes(in / "photo.jpg", korvel_test::random_bytes(1000, 13));
  const auto junk = tmp.path() / "not_a_photo.jpg";
  korvel_test::write_bytes(junk, korvel_test::random_bytes(5000, 14));

  JpegRepairPanel panel;
  panel.show();
  auto* list = widget<QListWidget>(&panel, "corrupted_list");
  auto* out = widget<QLineEdit>(&panel, "out_path_input");
  auto* ref_input = widget<QLineEdit>(&panel, "ref_path_input");
  // With the list left empty there is nothing to drop, and the "Fix" folder must never have
  // existed for the final check to be valid.
  if (setup != int(Setup::EmptyList)) {
    QVERIFY(ui_test::drop_paths(list->viewport(), {q(in / "photo.jpg")}));
    // The drop created "Fix" at once; empty the field again so that Repair
    // has to create it before any header check.
    out->clear();
    // remove deletes a directory only when it is empty, which holds here because no repair has
    // written anything into it.
    std::filesystem::remove(in / "Fix");
  }
  // The case without a reference needs no preparation: the reference photo is the source chosen at
  // start-up and its field is empty.
  switch (static_cast<Setup>(setup)) {
    case Setup::EmptyList:
    case Setup::NoReference:
      break;
    case Setup::MissingReference:
      // No file of this name exists, with or without the padding, so the warning must be the same
      // as for an empty field.
      ref_input->setText("  " + q(tmp / "missing.jpg") + "  ");
      break;
    case Setup::InvalidReference:
      ref_input->setText(q(junk));
      // The expected text comes from the same engine call on the same file, so the box has to show
      // the engine's message unchanged, and the wording is not copied into the test.
      text = QString::fromStdString(engine_message([&] { jpeg_repair::load_reference_header(junk); }));
      break;
    case Setup::InvalidRawReference:
      // RAW mode reads the reference through a different loader. The same junk file is used, so
      // only the checkbox decides which of the two messages is expected.
      ui_test::click_indicator(widget<QCheckBox>(&panel, "raw_container_checkbox"));
      ref_input->setText(q(junk));
      text = QString::fromStdString(
          engine_message([&] { jpeg_repair::load_reference_header_from_raw_container(junk); }));
      break;
    case Setup::GenericFails:
      // Wider than a JPEG frame can declare; one row keeps the attempt cheap.
      ui_test::click_indicator(widget<QRadioButton>(&panel, "noref_radio"));
      // A JPEG frame header stores the width in 16 bits, at most 65535, so 70000 cannot be
      // declared, while the spin box still accepts it.
      widget<QSpinBox>(&panel, "width_spin")->setValue(70000);
      widget<QSpinBox>(&panel, "height_spin")->setValue(1);
      text = QString::fromStdString(
          engine_message([&] { jpeg_repair::build_generic_header(70000, 1, 96, "4:2:0", false); }));
      break;
  }
  // Catches a call that did not throw. Without this check the comparison with the box would fail
  // later with an empty expected text and hide the real cause.
  QVERIFY2(!text.isEmpty(), "the engine accepted an input it should reject");

  const ui_test::RunControls run = ui_test::run_controls(&panel);
  // Declared before the click and kept until the end of the test, so a second box opened by the
  // same press would be counted too.
  ModalWatcher watcher;
  QTest::mouseClick(run.repair, Qt::LeftButton);
  QCOMPARE(watcher.seen().size(), std::size_t(1));
  QCOMPARE(watcher.seen()[0].class_name, QString("QMessageBox"));
  QCOMPARE(watcher.seen()[0].title, title);
  QCOMPARE(watcher.seen()[0].text, text);

  // The start is abandoned: nothing but the output folder has changed.
  QCOMPARE(panel.worker(), nullptr);
  QVERIFY(run.repair->isEnabled());
  QVERIFY(!run.stop->isEnabled());
  QVERIFY(run.progress->isHidden());
  QVERIFY(widget<QTextEdit>(&panel, "log")->toPlainText().isEmpty());
  QCOMPARE(run.preview->text(), QString("Select a repaired file above to preview it here."));
  // Checks both directions: the folder must exist for failures after its creation and must be
  // absent for the empty list.
  QCOMPARE(std::filesystem::is_directory(in / "Fix"), fix_created);
  if (fix_created) QCOMPARE(QDir::cleanPath(out->text()), q(in / "Fix"));
}

void PanelTest::validation_follows_the_order_of_the_steps() {
  // Everything wrong at once, then mended one step at a time: each press
  // of Repair reports the first step that still fails, and only that one.
  korvel_test::TempDir tmp;
  korvel_test::write_bytes(tmp / "photo.jpg", korvel_test::random_bytes(1000, 15));
  korvel_test::write_bytes(tmp / "junk.jpg", korvel_test::random_bytes(5000, 16));
  JpegRepairPanel panel;
  panel.show();
  auto* repair = widget<QPushButton>(&panel, "repair_btn");
  auto* ref_input = widget<QLineEdit>(&panel, "ref_path_input");
  // The bad width is set from the start but must stay silent while the reference photo is the
  // chosen source. It matters only after the switch to the standard structure at the end.
  widget<QSpinBox>(&panel, "width_spin")->setValue(70000);
  widget<QSpinBox>(&panel, "height_spin")->setValue(1);

  // Presses Repair once and returns the one box it opened. A QCOMPARE here would expand to a bare
  // return, which a lambda returning a value cannot have, so any other count comes back as a
  // made-up entry such as "2 boxes" that matches no expected warning.
  auto press = [&]() -> ModalWatcher::Seen {
    ModalWatcher watcher;
    QTest::mouseClick(repair, Qt::LeftButton);
    if (watcher.seen().size() != 1) return {"", QString("%1 boxes").arg(watcher.seen().size()), ""};
    return watcher.seen()[0];
  };
  ModalWatcher::Seen seen = press();
  QCOMPARE(seen.text, QString("Add at least one corrupted photo to repair."));

  // Adding a photo settles the input step, and the drop also fills the output field, so the next
  // step that can fail is the reference.
  QVERIFY(ui_test::drop_paths(widget<QListWidget>(&panel, "corrupted_list")->viewport(), {q(tmp / "photo.jpg")}));
  seen = press();
  QCOMPARE(seen.title, QString("Missing info"));
  QCOMPARE(seen.text, QString("Select a valid reference photo."));

  // A path to a missing file gives the same warning as an empty field, so this step is not yet
  // passed.
  ref_input->setText(q(tmp / "missing.jpg"));
  seen = press();
  QCOMPARE(seen.text, QString("Select a valid reference photo."));

  // This file exists, so the check for a valid path is passed and the failure now comes from
  // reading it. The changed title marks that step.
  ref_input->setText(q(tmp / "junk.jpg"));
  seen = press();
  QCOMPARE(seen.title, QString("Invalid reference file"));

  // The standard structure does not look at the reference field at all.
  ui_test::click_indicator(widget<QRadioButton>(&panel, "noref_radio"));
  // The reference field still holds the junk file, and the width of 70000 now takes effect. The
  // different title shows that only the chosen source is checked.
  seen = press();
  QCOMPARE(seen.title, QString("Could not build a standard header"));
  QCOMPARE(panel.worker(), nullptr);
}

// Supplies main with a QApplication, which must exist before any widget is built. The generated
// moc file is included after it because the class with Q_OBJECT is defined in this source file and
// not in a header.
QTEST_MAIN(PanelTest)
#include "panel_test.moc"
