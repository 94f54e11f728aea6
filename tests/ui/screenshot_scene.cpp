// The finished run that docs/screenshot_run.png shows, staged in the real
// window for scripts/screenshot.sh: two photos whose headers were destroyed
// (one of them renamed the way ransomware does) and a file with no photo in
// it, repaired with the other photo of the same camera as the reference.
// Once the run has ended and the first repaired photo is previewed, the
// program photographs the whole X screen (what the X server shows, as a
// screen grab tool would) into the file named by its argument and ends.
#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QScreen>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <filesystem>

#include "jpeg_repair_ui/jpeg_repair_panel.hpp"
#include "standalone_app_common/standalone_app.hpp"
#include "standalone_app_common/standalone_main_window.hpp"
#include "support/fixtures.hpp"
#include "ui_test_support.hpp"

int main(int argc, char** argv) {
  standalone_app::detail::set_environment_defaults();
  QApplication app(argc, argv);
  standalone_app::detail::apply_dark_theme(app);

  korvel_test::TempDir tmp;
  const std::filesystem::path in = tmp.path() / "Photos";
  std::filesystem::create_directories(in);
  const auto& photo = korvel_test::photo("pentax_istdl_imgp6674.jpg");
  korvel_test::write_bytes(in / "IMGP6674.JPG.[id-4F2A].locked",
                           korvel_test::replace_prefix(korvel_test::read_photo(photo.name),
                                                       static_cast<std::size_t>(photo.sos_end), 30000, 91));
  korvel_test::write_bytes(in / "IMGP6681.JPG.[id-4F2A].locked",
                           korvel_test::header_damaged("pentax_istdl_imgp6666.jpg", 92));
  korvel_test::write_bytes(in / "notes.jpg.[id-4F2A].locked", korvel_test::random_bytes(80000, 93));

  auto* panel = new JpegRepairPanel;
  StandaloneMainWindow window(QStringLiteral("Korvel JPEG Repair"),
                              QDir(standalone_app::detail::program_folder()).filePath("logo.png"), panel);
  window.show_fitted(QSize(700, 700));
  ui_test::widget<QLineEdit>(panel, "ref_path_input")
      ->setText(QDir::cleanPath(ui_test::q(korvel_test::photo_path("pentax_istdl_imgp6666.jpg"))));
  ui_test::drop_paths(ui_test::widget<QListWidget>(panel, "corrupted_list")->viewport(),
                      {ui_test::q(in / "IMGP6674.JPG.[id-4F2A].locked"), ui_test::q(in / "IMGP6681.JPG.[id-4F2A].locked"),
                       ui_test::q(in / "notes.jpg.[id-4F2A].locked")});
  auto* repair = ui_test::widget<QPushButton>(panel, "repair_btn");
  QTimer::singleShot(500, repair, [repair] { repair->click(); });
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SCREENSHOT.png\n", argv[0]);
    return 2;
  }
  const QString shot = QString::fromLocal8Bit(argv[1]);
  int code = 1;
  QTimer ready;
  QObject::connect(&ready, &QTimer::timeout, &app, [&] {
    if (!repair->isEnabled() || panel->worker() == nullptr) return;
    ready.stop();
    // Let the last results and the preview be drawn first.
    QTimer::singleShot(1000, &app, [&] {
      code = QGuiApplication::primaryScreen()->grabWindow(0).save(shot) ? 0 : 1;
      QCoreApplication::quit();
    });
  });
  ready.start(200);
  QApplication::exec();
  return code;
}
