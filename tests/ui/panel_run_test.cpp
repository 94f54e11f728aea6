// Qt Test of whole repair runs driven through the panel's buttons with the
// real engine and real photos damaged by the fixtures: the running state,
// the log lines in order, the summary, the result items and their
// previews, the progress bar, Stop, and closing the window during a run.
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTest>
#include <QTextEdit>
#include <QUrl>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "jpeg_repair/header.hpp"
#include "jpeg_repair/parallel_batch.hpp"
#include "jpeg_repair_ui/jpeg_repair_panel.hpp"
#include "standalone_app_common/standalone_main_window.hpp"
#include "support/fixtures.hpp"
#include "ui_test_support.hpp"

using ui_test::button_with_text;
using ui_test::choose;
using ui_test::log_lines;
using ui_test::ModalWatcher;
using ui_test::q;
using ui_test::widget;

namespace {

namespace fs = std::filesystem;

constexpr int RUN_TIMEOUT_MS = 300000;

const QString INTACT_NOTE =
    "The embedded preview photo was already intact -- extracted directly, no repair needed.";

jpeg_repair::Bytes damaged_r6() { return ui_test::damaged_r6(71); }

QColor colour_at(const QPixmap& pixmap, double fx, double fy) {
  const QImage image = pixmap.toImage();
  return image.pixelColor(int(fx * image.width()), int(fy * image.height()));
}

// Repaired copies written under a temporary name, waiting to be placed
// (not the temporary files those are written through, whose names start
// with "..").
int staged_copies(const fs::path& dir) {
  int count = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(".", 0) == 0 && name.rfind("..", 0) != 0 && name.find(".korvel-") != std::string::npos) ++count;
  }
  return count;
}

bool has_temporary_files(const fs::path& dir) {
  if (!fs::exists(dir)) return false;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".korvel-") != std::string::npos || name.find(".tmp") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

class PanelRunTest : public QObject {
  Q_OBJECT

 private slots:
  void jpeg_run_by_clicks();
  void standard_structure_run();
  void own_header_run();
  void partial_recovery_is_no_repair();
  void raw_run_by_clicks();
  void output_folder_holding_an_input();
  void log_keeps_the_readers_place();
  void results_show_while_the_run_goes_on();
  void error_that_ends_the_run();
  void file_that_cannot_be_read_fails_alone();
  void open_output_folder_and_repaired_photo();
  void stop_during_a_run();
  void closing_the_window_during_a_run();
};

void PanelRunTest::jpeg_run_by_clicks() {
  korvel_test::TempDir tmp;
  const fs::path in = tmp.path() / "in";
  fs::create_directories(in);
  // Header destroyed and replaced by random bytes of another length, the
  // name extended the way ransomware does; and a file with no photo in it.
  const auto& facts = korvel_test::photo("pentax_istdl_imgp6674.jpg");
  const jpeg_repair::Bytes damaged = korvel_test::replace_prefix(
      korvel_test::read_photo(facts.name), static_cast<std::size_t>(facts.sos_end), 30000, 81);
  const QString photo_name = "IMGP6674.JPG.[id-7].locked";
  korvel_test::write_bytes(in / photo_name.toStdString(), damaged);
  korvel_test::write_bytes(in / "junk.jpg", korvel_test::random_bytes(60000, 82));
  const auto photo_sum = korvel_test::file_checksum(in / photo_name.toStdString());
  const fs::path reference = korvel_test::photo_path("pentax_istdl_imgp6666.jpg");

  JpegRepairPanel panel;
  panel.show();
  for (const QString& name : {photo_name, QString("junk.jpg")}) {
    ModalWatcher watcher(choose(q(in), {name}));
    QTest::mouseClick(button_with_text(&panel, "Add file(s)..."), Qt::LeftButton);
    QCOMPARE(watcher.seen().size(), std::size_t(1));
  }
  {
    ModalWatcher watcher(choose(q(reference.parent_path()), {q(reference.filename())}));
    QTest::mouseClick(button_with_text(widget<QWidget>(&panel, "ref_row_widget"), "Browse..."), Qt::LeftButton);
  }
  const QString ref_text = widget<QLineEdit>(&panel, "ref_path_input")->text();
  QCOMPARE(QFileInfo(ref_text).canonicalFilePath(), QFileInfo(q(reference)).canonicalFilePath());
  QCOMPARE(widget<QListWidget>(&panel, "corrupted_list")->count(), 2);
  QCOMPARE(QDir::cleanPath(widget<QLineEdit>(&panel, "out_path_input")->text()), q(in / "Fix"));
  QVERIFY(fs::is_directory(in / "Fix"));

  const auto [repair, stop, progress, results, preview] = ui_test::run_controls(&panel);
  QTest::mouseClick(repair, Qt::LeftButton);
  QVERIFY(!repair->isEnabled());
  QVERIFY(stop->isEnabled());
  QVERIFY(progress->isVisible());
  QCOMPARE(progress->maximum(), 2);
  QCOMPARE(progress->value(), 0);
  QCOMPARE(preview->text(), QString("Repairing..."));
  QCOMPARE(log_lines(&panel), QStringList({"Repairing 2 file(s) using reference photo: " + ref_text}));
  QVERIFY(panel.worker() != nullptr);
  QVERIFY(panel.worker()->header() == jpeg_repair::load_reference_header(reference));
  QVERIFY(panel.worker()->skip_full_search());
  QVERIFY(!panel.worker()->raw_container());

  QTRY_VERIFY_WITH_TIMEOUT(repair->isEnabled(), RUN_TIMEOUT_MS);
  QVERIFY(!stop->isEnabled());

  const QStringList lines = log_lines(&panel);
  QVERIFY2(lines.size() >= 5, qPrintable(lines.join('\n')));
  QCOMPARE(lines.mid(lines.size() - 2), QStringList({"", "Done. 1 of 2 file(s) repaired."}));
  const qsizetype ok_line = lines.indexOf(QRegularExpression("^OK  " + QRegularExpression::escape(photo_name) + " -- .+"));
  const qsizetype fail_line = lines.indexOf(QRegularExpression("^FAIL junk\\.jpg -- .+"));
  QVERIFY2(ok_line > 0 && fail_line > ok_line, qPrintable(lines.join('\n')));

  QCOMPARE(progress->value(), 2);
  QCOMPARE(results->count(), 2);
  QCOMPARE(results->item(0)->text(), QString("\u2713 IMGP6674.jpg"));
  QCOMPARE(QDir::cleanPath(results->item(0)->data(jpeg_repair_ui::OUTPUT_PATH_ROLE).toString()),
           q(in / "Fix" / "IMGP6674.jpg"));
  QCOMPARE(results->item(1)->text(), QString("\u2717 junk.jpg"));
  QVERIFY(!results->item(1)->data(jpeg_repair_ui::OUTPUT_PATH_ROLE).isValid());

  // The repaired copy is a whole photo; the damaged input is untouched.
  QCOMPARE(QImage(q(in / "Fix" / "IMGP6674.jpg")).size(), QSize(facts.width, facts.height));
  QCOMPARE(korvel_test::file_checksum(in / photo_name.toStdString()), photo_sum);

  QCOMPARE(results->currentRow(), 0);
  QVERIFY(preview->text().isEmpty());
  QVERIFY2(ui_test::preview_misfit(preview, QSize(facts.width, facts.height)).isEmpty(),
           qPrintable(ui_test::preview_misfit(preview, QSize(facts.width, facts.height))));
}

void PanelRunTest::standard_structure_run() {
  // No reference: the header is synthesised from the size and subsampling
  // the user enters. The Canon's encoder uses the standard Huffman tables
  // and no restart interval, so such a header fits its scan.
  korvel_test::TempDir tmp;
  const auto& facts = korvel_test::photo("canon_sx60hs_hdr_off.jpg");
  korvel_test::write_bytes(tmp / "IMG_0001.JPG.crypt",
                           korvel_test::replace_prefix(korvel_test::read_photo(facts.name),
                                                       static_cast<std::size_t>(facts.sos_end), 25000, 83));
  JpegRepairPanel panel;
  panel.show();
  ui_test::click_indicator(widget<QRadioButton>(&panel, "noref_radio"));
  widget<QSpinBox>(&panel, "width_spin")->setValue(facts.width);
  widget<QSpinBox>(&panel, "height_spin")->setValue(facts.height);
  widget<QComboBox>(&panel, "subsampling_combo")->setCurrentText("4:2:2");
  QVERIFY(ui_test::drop_paths(widget<QListWidget>(&panel, "corrupted_list")->viewport(), {q(tmp / "IMG_0001.JPG.crypt")}));
  const auto [repair, stop, progress, results, preview] = ui_test::run_controls(&panel);
  QTest::mouseClick(repair, Qt::LeftButton);
  QCOMPARE(log_lines(&panel), QStringList({"Repairing 1 file(s) using standard structure (2048x1536, 4:2:2, quality 96)"}));
  QVERIFY(panel.worker()->header() == jpeg_repair::build_generic_header(2048, 1536, 96, "4:2:2", false));
  QTRY_VERIFY_WITH_TIMEOUT(repair->isEnabled(), RUN_TIMEOUT_MS);
  const QStringList lines = log_lines(&panel);
  QCOMPARE(lines.back(), QString("Done. 1 of 1 file(s) repaired."));
  QVERIFY2(lines.indexOf(QRegularExpression("^OK  IMG_0001\\.JPG\\.crypt -- .+")) > 0, qPrintable(lines.join('\n')));
  QCOMPARE(results->item(0)->text(), QString("\u2713 IMG_0001.jpg"));
  QCOMPARE(QImage(q(tmp / "Fix" / "IMG_0001.jpg")).size(), QSize(facts.width, facts.height));
  QVERIFY2(ui_test::preview_misfit(preview, QSize(facts.width, facts.height)).isEmpty(),
           qPrintable(ui_test::preview_misfit(preview, QSize(facts.width, facts.height))));
}

void PanelRunTest::own_header_run() {
  // No reference and no settings: the photo's own frame, tables and scan
  // header survived the damage to the start of its header.
  korvel_test::TempDir tmp;
  const auto& facts = korvel_test::photo("canon_sx60hs_hdr_off.jpg");
  korvel_test::write_bytes(tmp / "IMG_0001.JPG.crypt", korvel_test::header_damaged(facts.name, 84));
  JpegRepairPanel panel;
  panel.show();
  ui_test::click_indicator(widget<QRadioButton>(&panel, "own_radio"));
  QVERIFY(ui_test::drop_paths(widget<QListWidget>(&panel, "corrupted_list")->viewport(), {q(tmp / "IMG_0001.JPG.crypt")}));
  const auto [repair, stop, progress, results, preview] = ui_test::run_controls(&panel);
  QTest::mouseClick(repair, Qt::LeftButton);
  QCOMPARE(log_lines(&panel),
           QStringList({"Repairing 1 file(s) using each photo's own header, rebuilt from what survived (no reference)"}));
  QVERIFY(!panel.worker()->header());
  QTRY_VERIFY_WITH_TIMEOUT(repair->isEnabled(), RUN_TIMEOUT_MS);
  const QStringList lines = log_lines(&panel);
  QCOMPARE(lines.back(), QString("Done. 1 of 1 file(s) repaired."));
  QVERIFY2(lines.indexOf(QRegularExpression("^OK  IMG_0001\\.JPG\\.crypt -- Repaired using a 21,514-byte shift and "
                                            "the photo's own header, rebuilt from what survived of it .+")) > 0,
           qPrintable(lines.join('\n')));
  QCOMPARE(results->item(0)->text(), QString("\u2713 IMG_0001.jpg"));
  QCOMPARE(QImage(q(tmp / "Fix" / "IMG_0001.jpg")), QImage(q(korvel_test::photo_path(facts.name))));
}

void PanelRunTest::partial_recovery_is_no_repair() {
  // The start encrypted in place: with the box checked (as at start) the
  // intact rest comes back at its place, but the panel never calls that a
  // repair, since the user deletes the original on that word.
  korvel_test::TempDir tmp;
  const auto& facts = korvel_test::photo("canon_sx60hs_hdr_off.jpg");
  korvel_test::write_bytes(tmp / "IMG_0002.JPG.locked",
                           korvel_test::encrypt_in_place(korvel_test::read_photo(facts.name), 85));
  JpegRepairPanel panel;
  panel.show();
  QVERIFY(widget<QCheckBox>(&panel, "recover_tail_checkbox")->isChecked());
  widget<QLineEdit>(&panel, "ref_path_input")->setText(q(korvel_test::photo_path(facts.name)));
  QVERIFY(ui_test::drop_paths(widget<QListWidget>(&panel, "corrupted_list")->viewport(),
                              {q(tmp / "IMG_0002.JPG.locked")}));
  const auto [repair, stop, progress, results, preview] = ui_test::run_controls(&panel);
  QTest::mouseClick(repair, Qt::LeftButton);
  QVERIFY(panel.worker()->recover_tail());
  QTRY_VERIFY_WITH_TIMEOUT(repair->isEnabled(), RUN_TIMEOUT_MS);
  const QStringList lines = log_lines(&panel);
  QCOMPARE(lines.mid(lines.size() - 2),
           QStringList({"Done. 0 of 1 file(s) repaired.",
                        "1 file(s) only partly recovered, not repaired: the parts of the picture whose "
                        "data survived, the rest flat grey (each note says how much) -- keep their "
                        "damaged originals."}));
  QVERIFY2(lines.indexOf(QRegularExpression("^PARTIAL IMG_0002\\.JPG\\.locked -- Recovered the part of the "
                                            "picture after the damaged start: .+")) > 0,
           qPrintable(lines.join('\n')));
  QVERIFY2(lines.filter(QRegularExpression("^OK  ")).isEmpty(), qPrintable(lines.join('\n')));
  QCOMPARE(results->item(0)->text(), QString("\u25D0 IMG_0002.jpg (partial)"));
  // It is there to look at: previewed like a repaired copy.
  QCOMPARE(results->currentRow(), 0);
  QCOMPARE(QImage(q(tmp / "Fix" / "IMG_0002.jpg")).size(), QSize(facts.width, facts.height));
  QVERIFY2(ui_test::preview_misfit(preview, QSize(facts.width, facts.height)).isEmpty(),
           qPrintable(ui_test::preview_misfit(preview, QSize(facts.width, facts.height))));
}

void PanelRunTest::raw_run_by_clicks() {
  korvel_test::TempDir tmp;
  const fs::path in = tmp.path() / "in";
  fs::create_directories(in);
  // A RAW file whose container start was destroyed, two small "containers"
  // around a JPEG (one tagged to be turned upright), and one with no JPEG.
  korvel_test::write_bytes(in / "r6.CR3", damaged_r6());
  korvel_test::write_bytes(in / "tiny.ARW", ui_test::wrap_in_zeros(korvel_test::read_photo("hopper_gray.jpg"), 4096, 1000));
  korvel_test::write_bytes(
      in / "turned.NEF",
      ui_test::wrap_in_zeros(ui_test::with_exif_orientation(ui_test::two_colour_jpeg(QSize(200, 100)), 6), 2048, 64));
  korvel_test::write_bytes(in / "blank.ARW", jpeg_repair::Bytes(40000, 0));
  const auto r6_sum = korvel_test::file_checksum(in / "r6.CR3");

  JpegRepairPanel panel;
  panel.show();
  // Tail recovery has no part in RAW mode: its box is disabled there and
  // the run does not get it, checked or not.
  auto* tail_box = widget<QCheckBox>(&panel, "recover_tail_checkbox");
  tail_box->setChecked(true);
  ui_test::click_indicator(widget<QCheckBox>(&panel, "raw_container_checkbox"));
  QVERIFY(widget<QCheckBox>(&panel, "raw_container_checkbox")->isChecked());
  QVERIFY(!tail_box->isEnabled());
  {
    ModalWatcher watcher(choose(q(tmp.path()), {"in"}));
    QTest::mouseClick(button_with_text(&panel, "Add folder..."), Qt::LeftButton);
  }
  auto* list = widget<QListWidget>(&panel, "corrupted_list");
  QCOMPARE(list->count(), 4);
  QCOMPARE(QDir::cleanPath(widget<QLineEdit>(&panel, "out_path_input")->text()), q(in / "Fix"));

  const auto [repair, stop, progress, results, preview] = ui_test::run_controls(&panel);
  QTest::mouseClick(repair, Qt::LeftButton);
  // Running: nothing of the worker has been delivered yet, since no event
  // has been processed since the click.
  QVERIFY(!repair->isEnabled());
  QVERIFY(stop->isEnabled());
  QVERIFY(progress->isVisible());
  QCOMPARE(progress->maximum(), 4);
  QCOMPARE(progress->value(), 0);
  QCOMPARE(results->count(), 0);
  QCOMPARE(preview->text(), QString("Repairing..."));
  QVERIFY(panel.worker() != nullptr);
  QVERIFY(panel.worker()->raw_container());
  QVERIFY(!panel.worker()->header().has_value());
  QVERIFY(!panel.worker()->recover_tail());
  QCOMPARE(log_lines(&panel),
           QStringList({"Repairing 4 file(s) using camera RAW mode (extracting embedded previews; fallback: no "
                        "fallback reference set)"}));

  QTRY_VERIFY_WITH_TIMEOUT(repair->isEnabled(), RUN_TIMEOUT_MS);
  QVERIFY(!stop->isEnabled());

  const QStringList lines = log_lines(&panel);
  QCOMPARE(lines.mid(lines.size() - 2), QStringList({"", "Done. 3 of 4 file(s) repaired."}));
  // Each file's result line comes as soon as the file is done: after the
  // engine's lines about it, before the next file is started.
  const QStringList names{"blank.ARW", "r6.CR3", "tiny.ARW", "turned.NEF"};
  const QStringList result_lines{"FAIL blank.ARW -- No embedded JPEG preview found in this file.",
                                 "OK  r6.CR3 -- " + INTACT_NOTE, "OK  tiny.ARW -- " + INTACT_NOTE,
                                 "OK  turned.NEF -- " + INTACT_NOTE};
  qsizetype previous = 0;
  for (qsizetype i = 0; i < names.size(); ++i) {
    const qsizetype started = lines.indexOf("Checking " + names[i] + " for an intact embedded preview...");
    const qsizetype ended = lines.indexOf(result_lines[i]);
    QVERIFY2(previous < started && started < ended, qPrintable(lines.join('\n')));
    previous = ended;
  }
  QCOMPARE(lines.filter(QRegularExpression("^(OK  |FAIL )")).size(), 4);

  QCOMPARE(progress->value(), 4);
  QVERIFY(progress->isVisible());

  QCOMPARE(results->count(), 4);
  const QStringList texts{"\u2717 blank.ARW", "\u2713 r6.jpg", "\u2713 tiny.jpg", "\u2713 turned.jpg"};
  const QString outputs[] = {QString(), q(in / "Fix" / "r6.jpg"), q(in / "Fix" / "tiny.jpg"),
                             q(in / "Fix" / "turned.jpg")};
  for (int i = 0; i < 4; ++i) {
    QCOMPARE(results->item(i)->text(), texts[i]);
    const QVariant path = results->item(i)->data(jpeg_repair_ui::OUTPUT_PATH_ROLE);
    if (outputs[i].isEmpty()) {
      QVERIFY(!path.isValid());
    } else {
      QCOMPARE(QDir::cleanPath(path.toString()), outputs[i]);
      QVERIFY(QFileInfo::exists(outputs[i]));
    }
  }
  QCOMPARE(korvel_test::file_checksum(in / "r6.CR3"), r6_sum);

  // The first repaired file is previewed, fitted into the label.
  QCOMPARE(results->currentRow(), 1);
  QVERIFY(preview->text().isEmpty());
  QVERIFY2(ui_test::preview_misfit(preview, QSize(1620, 1080)).isEmpty(),
           qPrintable(ui_test::preview_misfit(preview, QSize(1620, 1080))));

  // A photo smaller than the label is enlarged to fit it.
  results->setCurrentRow(2);
  QVERIFY2(ui_test::preview_misfit(preview, QSize(128, 128)).isEmpty(),
           qPrintable(ui_test::preview_misfit(preview, QSize(128, 128))));

  // The EXIF orientation is applied: 200 x 100 turned a quarter clockwise
  // stands upright, its left (red) half now on top.
  results->setCurrentRow(3);
  QVERIFY2(ui_test::preview_misfit(preview, QSize(100, 200)).isEmpty(),
           qPrintable(ui_test::preview_misfit(preview, QSize(100, 200))));
  QVERIFY(colour_at(preview->pixmap(), 0.5, 0.25).red() > 200);
  QVERIFY(colour_at(preview->pixmap(), 0.5, 0.75).blue() > 200);

  // A failed file, and a repaired one whose output was deleted meanwhile.
  results->setCurrentRow(0);
  QVERIFY(preview->pixmap().isNull());
  QCOMPARE(preview->text(), QString("This file failed to repair -- nothing to preview."));
  fs::remove(in / "Fix" / "r6.jpg");
  results->setCurrentRow(1);
  QVERIFY(preview->pixmap().isNull());
  QCOMPARE(preview->text(), QString("This file failed to repair -- nothing to preview."));

  // An output that is no longer an image.
  korvel_test::write_bytes(in / "Fix" / "tiny.jpg", jpeg_repair::Bytes(100, 7));
  results->setCurrentRow(2);
  QVERIFY(preview->pixmap().isNull());
  QCOMPARE(preview->text(), QString("Couldn't load a preview for this file."));

  // A second run follows the first run's lines in the log; a run with no
  // repaired file says so in the preview.
  QTest::mouseClick(button_with_text(&panel, "Clear"), Qt::LeftButton);
  list->addItem(q(in / "blank.ARW"));
  QTest::mouseClick(repair, Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(repair->isEnabled(), RUN_TIMEOUT_MS);
  const QStringList second = log_lines(&panel);
  QVERIFY(second.size() > lines.size());
  QCOMPARE(second.mid(0, lines.size()), lines);
  QCOMPARE(second.back(), QString("Done. 0 of 1 file(s) repaired."));
  QCOMPARE(results->count(), 1);
  QCOMPARE(preview->text(), QString("No files were successfully repaired -- nothing to preview."));
  QCOMPARE(progress->value(), 1);
}

void PanelRunTest::output_folder_holding_an_input() {
  // A RAW file renamed by ransomware to a clean ".jpg" name, repaired into
  // its own folder: the output must not replace it, and the log says where
  // the result went instead.
  korvel_test::TempDir tmp;
  korvel_test::write_bytes(tmp / "IMG_1.jpg", damaged_r6());
  const auto before = korvel_test::file_checksum(tmp / "IMG_1.jpg");

  JpegRepairPanel panel;
  panel.show();
  ui_test::click_indicator(widget<QCheckBox>(&panel, "raw_container_checkbox"));
  widget<QLineEdit>(&panel, "out_path_input")->setText(q(tmp.path()));
  QVERIFY(ui_test::drop_paths(widget<QListWidget>(&panel, "corrupted_list")->viewport(), {q(tmp / "IMG_1.jpg")}));
  const auto [repair, stop, progress, results, preview] = ui_test::run_controls(&panel);
  QTest::mouseClick(repair, Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(repair->isEnabled(), RUN_TIMEOUT_MS);

  QCOMPARE(korvel_test::file_checksum(tmp / "IMG_1.jpg"), before);
  QCOMPARE(results->count(), 1);
  QCOMPARE(results->item(0)->text(), QString("\u2713 IMG_1 (2).jpg"));
  QVERIFY(fs::exists(tmp / "IMG_1 (2).jpg"));
  const QStringList lines = log_lines(&panel);
  const qsizetype ok = lines.indexOf("OK  IMG_1.jpg -- " + INTACT_NOTE);
  QVERIFY2(ok > 0, qPrintable(lines.join('\n')));
  QVERIFY(lines[ok + 1].startsWith("    Saved as IMG_1 (2).jpg because IMG_1.jpg"));
  QVERIFY(results->item(0)->toolTip().contains("Saved as IMG_1 (2).jpg"));
}

void PanelRunTest::log_keeps_the_readers_place() {
  korvel_test::TempDir tmp;
  korvel_test::write_bytes(tmp / "tiny.ARW", ui_test::wrap_in_zeros(korvel_test::read_photo("hopper_gray.jpg"), 4096, 1000));
  JpegRepairPanel panel;
  panel.show();
  ui_test::click_indicator(widget<QCheckBox>(&panel, "raw_container_checkbox"));
  QVERIFY(ui_test::drop_paths(widget<QListWidget>(&panel, "corrupted_list")->viewport(), {q(tmp / "tiny.ARW")}));
  auto* repair = widget<QPushButton>(&panel, "repair_btn");
  QTest::mouseClick(repair, Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(repair->isEnabled(), RUN_TIMEOUT_MS);

  // More lines arrive from the worker, the way a long run sends them.
  QScrollBar* bar = widget<QTextEdit>(&panel, "log")->verticalScrollBar();
  const auto send = [&](int count, const QString& text) {
    for (int i = 0; i < count; ++i) emit panel.worker()->log_message(QString("%1 %2").arg(text).arg(i));
    QCoreApplication::processEvents();
  };
  send(100, "first");
  QVERIFY(bar->maximum() > 0);
  QCOMPARE(bar->value(), bar->maximum());  // followed to the end

  // Scrolled up to read: new lines leave the view where it is.
  bar->setValue(bar->maximum() / 3);
  const int kept = bar->value();
  send(50, "second");
  QCOMPARE(bar->value(), kept);
  QCOMPARE(log_lines(&panel).back(), QString("second 49"));

  // Back at the end, it follows again.
  bar->setValue(bar->maximum());
  send(20, "third");
  QCOMPARE(bar->value(), bar->maximum());
}

void PanelRunTest::results_show_while_the_run_goes_on() {
  // A failed file, a repaired one, then a file the run waits for: the first
  // two are listed, logged and previewable while the run still goes on.
  korvel_test::TempDir tmp;
  korvel_test::write_bytes(tmp / "blank.ARW", jpeg_repair::Bytes(40000, 0));
  korvel_test::write_bytes(tmp / "tiny.ARW", ui_test::wrap_in_zeros(korvel_test::read_photo("hopper_gray.jpg"), 4096, 1000));
  ui_test::HeldInput held(tmp / "last.CR3");
  QVERIFY(held.created());
  JpegRepairPanel panel;
  panel.show();
  ui_test::click_indicator(widget<QCheckBox>(&panel, "raw_container_checkbox"));
  QVERIFY(ui_test::drop_paths(widget<QListWidget>(&panel, "corrupted_list")->viewport(),
                              {q(tmp / "blank.ARW"), q(tmp / "tiny.ARW"), q(tmp / "last.CR3")}));
  const auto [repair, stop, progress, results, preview] = ui_test::run_controls(&panel);
  QTest::mouseClick(repair, Qt::LeftButton);
  QVERIFY(held.wait_for_reader(RUN_TIMEOUT_MS));

  QTRY_COMPARE_WITH_TIMEOUT(results->count(), 2, RUN_TIMEOUT_MS);
  QVERIFY(!repair->isEnabled() && stop->isEnabled());
  QCOMPARE(results->item(0)->text(), QString("\u2717 blank.ARW"));
  QCOMPARE(results->item(1)->text(), QString("\u2713 tiny.jpg"));
  QStringList lines = log_lines(&panel);
  QVERIFY(lines.contains("FAIL blank.ARW -- No embedded JPEG preview found in this file."));
  QVERIFY(lines.contains("OK  tiny.ARW -- " + INTACT_NOTE));
  QVERIFY(!lines.back().startsWith("Done."));
  // The first repaired photo is previewed at once; the user may look at
  // the others meanwhile.
  QCOMPARE(results->currentRow(), 1);
  QVERIFY2(ui_test::preview_misfit(preview, QSize(128, 128)).isEmpty(),
           qPrintable(ui_test::preview_misfit(preview, QSize(128, 128))));
  QTest::mouseClick(results->viewport(), Qt::LeftButton, Qt::NoModifier, results->visualItemRect(results->item(0)).center());
  QCOMPARE(preview->text(), QString("This file failed to repair -- nothing to preview."));

  // A later repaired file does not take the preview from the user's choice.
  QVERIFY(held.feed(ui_test::damaged_r6(72)));
  QTRY_VERIFY_WITH_TIMEOUT(repair->isEnabled(), RUN_TIMEOUT_MS);
  QCOMPARE(results->count(), 3);
  QCOMPARE(results->item(2)->text(), QString("\u2713 last.jpg"));
  QCOMPARE(results->currentRow(), 0);
  lines = log_lines(&panel);
  QCOMPARE(lines.back(), QString("Done. 2 of 3 file(s) repaired."));
  QCOMPARE(lines.filter(QRegularExpression("^(OK  |FAIL )")).size(), 3);
}

void PanelRunTest::file_that_cannot_be_read_fails_alone() {
  // A listed file gone before the run reaches it: its FAIL line and cross
  // item say why, and the run goes on to repair the next file.
  korvel_test::TempDir tmp;
  const auto& facts = korvel_test::photo("pentax_istdl_imgp6674.jpg");
  korvel_test::write_bytes(tmp / "IMGP6674.JPG.locked",
                           korvel_test::replace_prefix(korvel_test::read_photo(facts.name),
                                                       static_cast<std::size_t>(facts.sos_end), 30000, 85));
  JpegRepairPanel panel;
  panel.show();
  widget<QLineEdit>(&panel, "ref_path_input")->setText(q(korvel_test::photo_path("pentax_istdl_imgp6666.jpg")));
  auto* list = widget<QListWidget>(&panel, "corrupted_list");
  list->addItem(q(tmp / "gone.jpg"));
  list->addItem(q(tmp / "IMGP6674.JPG.locked"));
  const auto [repair, stop, progress, results, preview] = ui_test::run_controls(&panel);
  QTest::mouseClick(repair, Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(repair->isEnabled(), RUN_TIMEOUT_MS);

  const QStringList lines = log_lines(&panel);
  QVERIFY2(lines.filter(QRegularExpression("^ERROR: ")).isEmpty(), qPrintable(lines.join('\n')));
  const qsizetype failed = lines.indexOf(QRegularExpression("^FAIL gone\\.jpg -- .*No such file or directory.*"));
  const qsizetype repaired = lines.indexOf(QRegularExpression("^OK  IMGP6674\\.JPG\\.locked -- .+"));
  QVERIFY2(failed > 0 && repaired > failed, qPrintable(lines.join('\n')));
  QCOMPARE(lines.back(), QString("Done. 1 of 2 file(s) repaired."));
  QCOMPARE(results->count(), 2);
  QCOMPARE(results->item(0)->text(), QString("\u2717 gone.jpg"));
  QCOMPARE(results->item(1)->text(), QString("\u2713 IMGP6674.jpg"));
  QCOMPARE(results->currentRow(), 1);
  QVERIFY2(ui_test::preview_misfit(preview, QSize(facts.width, facts.height)).isEmpty(),
           qPrintable(ui_test::preview_misfit(preview, QSize(facts.width, facts.height))));
}

void PanelRunTest::error_that_ends_the_run() {
  // An output folder that cannot exist (a file stands where it would go):
  // no file can be saved, and the run ends with an error.
  korvel_test::TempDir tmp;
  korvel_test::write_bytes(tmp / "tiny.ARW", ui_test::wrap_in_zeros(korvel_test::read_photo("hopper_gray.jpg"), 4096, 1000));
  korvel_test::write_bytes(tmp / "blocker", korvel_test::random_bytes(10, 84));
  JpegRepairPanel panel;
  panel.show();
  ui_test::click_indicator(widget<QCheckBox>(&panel, "raw_container_checkbox"));
  widget<QLineEdit>(&panel, "out_path_input")->setText(q(tmp / "blocker" / "out"));
  QVERIFY(ui_test::drop_paths(widget<QListWidget>(&panel, "corrupted_list")->viewport(), {q(tmp / "tiny.ARW")}));
  const auto [repair, stop, progress, results, preview] = ui_test::run_controls(&panel);
  QTest::mouseClick(repair, Qt::LeftButton);
  QCOMPARE(preview->text(), QString("Repairing..."));
  QTRY_VERIFY_WITH_TIMEOUT(repair->isEnabled(), RUN_TIMEOUT_MS);
  QVERIFY(!stop->isEnabled());
  QVERIFY2(log_lines(&panel).back().startsWith("ERROR: "), qPrintable(log_lines(&panel).join('\n')));
  // Nothing was repaired, and the preview no longer says it is repairing.
  QCOMPARE(preview->text(), QString("No files were successfully repaired -- nothing to preview."));
  QVERIFY(preview->pixmap().isNull());
}

namespace {

// Stands in for the desktop: records what the panel asks it to open.
class OpenedUrls : public QObject {
  Q_OBJECT

 public:
  OpenedUrls() { QDesktopServices::setUrlHandler("file", this, "open"); }
  ~OpenedUrls() override { QDesktopServices::unsetUrlHandler("file"); }
  QList<QUrl> urls;

 public slots:
  void open(const QUrl& url) { urls.append(url); }
};

}  // namespace

void PanelRunTest::open_output_folder_and_repaired_photo() {
  korvel_test::TempDir tmp;
  korvel_test::write_bytes(tmp / "blank.ARW", jpeg_repair::Bytes(40000, 0));
  korvel_test::write_bytes(tmp / "tiny.ARW", ui_test::wrap_in_zeros(korvel_test::read_photo("hopper_gray.jpg"), 4096, 1000));
  const fs::path out = tmp / "out";
  OpenedUrls opened;
  JpegRepairPanel panel;
  panel.show();
  auto* open_folder = widget<QPushButton>(&panel, "open_output_btn");
  QVERIFY(open_folder);
  QCOMPARE(open_folder->text(), QString("Open folder"));
  // The button sits in the output row, right after its Browse...
  auto* browse = widget<QPushButton>(&panel, "out_browse_btn");
  QCOMPARE(open_folder->parentWidget(), browse->parentWidget());
  QVERIFY(open_folder->x() > browse->x() && std::abs(open_folder->y() - browse->y()) <= 2);
  // Nothing to open before the folder exists; the run creates it.
  widget<QLineEdit>(&panel, "out_path_input")->setText(q(out));
  QVERIFY(!open_folder->isEnabled());

  ui_test::click_indicator(widget<QCheckBox>(&panel, "raw_container_checkbox"));
  QVERIFY(ui_test::drop_paths(widget<QListWidget>(&panel, "corrupted_list")->viewport(),
                              {q(tmp / "blank.ARW"), q(tmp / "tiny.ARW")}));
  const auto [repair, stop, progress, results, preview] = ui_test::run_controls(&panel);
  QTest::mouseClick(repair, Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(repair->isEnabled(), RUN_TIMEOUT_MS);
  QVERIFY(open_folder->isEnabled());
  QTest::mouseClick(open_folder, Qt::LeftButton);
  QCOMPARE(opened.urls, QList<QUrl>({QUrl::fromLocalFile(q(out))}));

  // Double-clicking a repaired result opens the photo; a failed one has
  // nothing to open.
  QCOMPARE(results->item(1)->text(), QString("\u2713 tiny.jpg"));
  const auto double_click = [&](int row) {
    // A double-click is the second press of a click at the same place.
    const QPoint at = results->visualItemRect(results->item(row)).center();
    QTest::mouseClick(results->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseDClick(results->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  };
  double_click(1);
  QCOMPARE(opened.urls.size(), 2);
  QCOMPARE(QFileInfo(opened.urls[1].toLocalFile()).canonicalFilePath(), QFileInfo(q(out / "tiny.jpg")).canonicalFilePath());
  double_click(0);
  QCOMPARE(opened.urls.size(), 2);
}

void PanelRunTest::stop_during_a_run() {
  // The first file is held open while the run goes on: the batch repairs
  // files side by side (one per core), so the files after it start, finish
  // and wait for it. Stop is pressed while it is held: no further file
  // starts, and every file that had started is reported in input order.
  korvel_test::TempDir tmp;
  ui_test::HeldInput held(tmp / "a.CR3");
  QVERIFY(held.created());
  QStringList inputs{q(tmp / "a.CR3")};
  const jpeg_repair::Bytes content = damaged_r6();
  for (const char* name : {"b.CR3", "c.CR3", "d.CR3", "e.CR3", "f.CR3"}) {
    korvel_test::write_bytes(tmp / name, content);
    inputs.append(q(tmp / name));
  }
  JpegRepairPanel panel;
  panel.show();
  ui_test::click_indicator(widget<QCheckBox>(&panel, "raw_container_checkbox"));
  QVERIFY(ui_test::drop_paths(widget<QListWidget>(&panel, "corrupted_list")->viewport(), inputs));
  const auto [repair, stop, progress, results, preview] = ui_test::run_controls(&panel);
  QTest::mouseClick(repair, Qt::LeftButton);
  QVERIFY(held.wait_for_reader(RUN_TIMEOUT_MS));
  const int started = static_cast<int>(std::min<unsigned>(6, jpeg_repair::default_jobs()));
  // The files after the held one are done, their copies staged under
  // temporary names until the held file's turn, before Stop is pressed.
  QTRY_VERIFY_WITH_TIMEOUT(staged_copies(tmp / "Fix") == started - 1, RUN_TIMEOUT_MS);

  QTest::mouseClick(stop, Qt::LeftButton);
  QCOMPARE(log_lines(&panel).back(), QString("Stopping..."));
  QVERIFY(panel.worker()->stop_requested());
  // The buttons keep their running state until the run has ended.
  QVERIFY(!repair->isEnabled());
  QVERIFY(stop->isEnabled());

  QVERIFY(held.feed(content));
  QTRY_VERIFY_WITH_TIMEOUT(repair->isEnabled(), RUN_TIMEOUT_MS);
  QVERIFY(!stop->isEnabled());
  // Every file that had started is reported, in input order, its output
  // whole; the rest are counted as not tried; nothing half-written is left.
  const QStringList lines = log_lines(&panel);
  QCOMPARE(lines.back(), QString("Stopped. %1 of 6 file(s) repaired, %2 not tried.").arg(started).arg(6 - started));
  qsizetype previous = -1;
  for (int i = 0; i < started; ++i) {
    const QString name = QFileInfo(inputs[i]).fileName();
    const qsizetype at = lines.indexOf("OK  " + name + " -- " + INTACT_NOTE);
    QVERIFY2(at > previous, qPrintable(lines.join('\n')));
    previous = at;
    const fs::path output = tmp / "Fix" / (QFileInfo(inputs[i]).baseName().toStdString() + ".jpg");
    QVERIFY(jpeg_repair::read_file(output) ==
            jpeg_repair::Bytes(content.begin() + ui_test::R6_PREVIEW_AT,
                               content.begin() + ui_test::R6_PREVIEW_AT + ui_test::R6_PREVIEW_BYTES));
  }
  QCOMPARE(results->count(), started);
  QCOMPARE(progress->value(), started);
  QVERIFY(!has_temporary_files(tmp / "Fix"));
  for (int i = started; i < 6; ++i) {
    QVERIFY(!fs::exists(tmp / "Fix" / (QFileInfo(inputs[i]).baseName().toStdString() + ".jpg")));
  }
}

void PanelRunTest::closing_the_window_during_a_run() {
  korvel_test::TempDir tmp;
  ui_test::HeldInput held(tmp / "a.CR3");
  QVERIFY(held.created());
  korvel_test::write_bytes(tmp / "b.CR3", damaged_r6());

  auto* panel = new JpegRepairPanel;
  auto* window = new StandaloneMainWindow("Test", q(tmp / "logo.png"), panel);
  window->show();
  ui_test::click_indicator(widget<QCheckBox>(panel, "raw_container_checkbox"));
  QVERIFY(ui_test::drop_paths(widget<QListWidget>(panel, "corrupted_list")->viewport(),
                              {q(tmp / "a.CR3"), q(tmp / "b.CR3")}));
  QTest::mouseClick(widget<QPushButton>(panel, "repair_btn"), Qt::LeftButton);
  QVERIFY(held.wait_for_reader(RUN_TIMEOUT_MS));

  // The first file arrives only after the window has begun to go away; its
  // destruction must wait for the run instead of killing the thread.
  const jpeg_repair::Bytes content = damaged_r6();
  std::thread feeder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    held.feed(content);
  });
  window->close();
  delete window;
  feeder.join();

  // The file in progress was finished and written whole, and so was the
  // next one, which (one file per core) had started beside it.
  const jpeg_repair::Bytes preview(content.begin() + ui_test::R6_PREVIEW_AT,
                                   content.begin() + ui_test::R6_PREVIEW_AT + ui_test::R6_PREVIEW_BYTES);
  QVERIFY(jpeg_repair::read_file(tmp / "Fix" / "a.jpg") == preview);
  if (jpeg_repair::default_jobs() > 1) {
    QVERIFY(jpeg_repair::read_file(tmp / "Fix" / "b.jpg") == preview);
  } else {
    QVERIFY(!fs::exists(tmp / "Fix" / "b.jpg"));
  }
  QVERIFY(!has_temporary_files(tmp / "Fix"));
}

QTEST_MAIN(PanelRunTest)
#include "panel_run_test.moc"
