// Qt Test of the application shell: environment defaults, the program's
// own folder, the dark theme, the main window's title, icon rules and
// header row, and the About box with and without the optional images.
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QPalette>
#include <QRegularExpression>
#include <QPushButton>
#include <QSysInfo>
#include <QTest>
#include <QVBoxLayout>

#include <cstdlib>
#include <filesystem>

#include "standalone_app_common/about_dialog.hpp"
#include "standalone_app_common/standalone_app.hpp"
#include "standalone_app_common/standalone_main_window.hpp"
#include "support/fixtures.hpp"
#include "ui_test_support.hpp"

using ui_test::ModalWatcher;
using ui_test::widget;

namespace {

// The angle brackets make the plain name differ from its HTML-escaped form, so the comparisons
// with toHtmlEscaped() below fail if the shell puts the name raw into rich text, while the title
// comparisons fail if it escapes the name there.
const QString APP = QStringLiteral("Test Repair <App>");

using ui_test::q;

// QVERIFY returns from the function it stands in, so a failed save marks the test as failed but
// the calling test runs on. The macro's bare return is also why this helper must be void.
void write_image(const std::filesystem::path& path, QSize size, QColor colour, const char* format) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(colour);
  QVERIFY(image.save(q(path), format));
}

// Samples the centre of the pixmap the icon really delivers. QIcon may return less than the 32x32
// asked for, as an icon made from a 200x100 pixmap gives 32x16, so the middle is worked out from
// the image's own size.
QColor icon_colour(const QIcon& icon) {
  const QImage image = icon.pixmap(QSize(32, 32)).toImage();
  return image.pixelColor(image.width() / 2, image.height() / 2);
}

// Widgets of a layout in order (nested layouts flattened, stretches skipped).
QList<QWidget*> widgets_in(QLayout* layout) {
  QList<QWidget*> out;
  for (int i = 0; i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    // A widget item answers only widget() and a nested layout only layout(), while a spacer
    // answers neither and drops out. Recursing at the point where the nested layout sits keeps the
    // result in layout order. A widget's own inner layout is not entered.
    if (item->widget() != nullptr) out.append(item->widget());
    if (item->layout() != nullptr) out.append(widgets_in(item->layout()));
  }
  return out;
}

}  // namespace

// Qt Test runs the private slots in the order they are declared, and a slot ending in _data
// supplies the rows for the slot of the same name instead of running as a test. All tests share
// one process, so those that change the environment, the current folder or the application's theme
// put it back for the ones that follow.
class ShellTest : public QObject {
  Q_OBJECT

 private slots:
  void environment_defaults_keep_set_values();
  void program_folder_is_the_executables();
  void dark_theme();
  void main_window_data();
  void main_window();
  void about_box_data();
  void about_box();
  void about_button_opens_modal_box();
};

void ShellTest::environment_defaults_keep_set_values() {
  // A null array stands for an unset variable and an empty, non-null one for a variable set to
  // nothing; the restoring loop at the end depends on that difference. The order must match names
  // below.
  const QByteArray saved[3] = {qgetenv("QT_OPENGL"), qgetenv("QT_QUICK_BACKEND"), qgetenv("QT_ANGLE_PLATFORM")};
  qputenv("QT_OPENGL", "desktop");
  qputenv("QT_QUICK_BACKEND", "");  // set, although empty: left alone too
  qunsetenv("QT_ANGLE_PLATFORM");
  standalone_app::detail::set_environment_defaults();
  QCOMPARE(qgetenv("QT_OPENGL"), QByteArray("desktop"));
  // This check is needed beside the next one, because a null and an empty QByteArray compare equal
  // and the comparison alone would also pass if the variable had been removed.
  QVERIFY(qEnvironmentVariableIsSet("QT_QUICK_BACKEND"));
  QCOMPARE(qgetenv("QT_QUICK_BACKEND"), QByteArray());
  QCOMPARE(qgetenv("QT_ANGLE_PLATFORM"), QByteArray("software"));

  // With the two variables now unset, the same call must fill them in, which shows that they were
  // spared above only because they were set.
  qunsetenv("QT_OPENGL");
  qunsetenv("QT_QUICK_BACKEND");
  standalone_app::detail::set_environment_defaults();
  QCOMPARE(qgetenv("QT_OPENGL"), QByteArray("software"));
  QCOMPARE(qgetenv("QT_QUICK_BACKEND"), QByteArray("software"));

  const char* names[3] = {"QT_OPENGL", "QT_QUICK_BACKEND", "QT_ANGLE_PLATFORM"};
  for (int i = 0; i < 3; ++i) {
    // Writing back a null value with qputenv would leave the variable set but empty, a state the
    // defaults respect, so a variable that was unset has to be removed again.
    if (saved[i].isNull()) {
      qunsetenv(names[i]);
    } else {
      qputenv(names[i], saved[i]);
    }
  }
}

void ShellTest::program_folder_is_the_executables() {
  // Started through PATH, argv[0] holds no folder; the logo and icon are
  // still looked up beside the executable, not in the current folder.
  korvel_test::TempDir tmp;
  // The current folder belongs to the whole process. It is put back before the results are
  // compared, because a failed comparison leaves the function at once.
  const QString before = QDir::currentPath();
  QVERIFY(QDir::setCurrent(q(tmp.path())));
  const QString folder = standalone_app::detail::program_folder();
  QVERIFY(QDir::setCurrent(before));
  // /proc/self/exe is a link to the running executable: canonicalFilePath() follows it and path()
  // then drops the file name. Both sides are canonical, so a symbolic link in the build path makes
  // no difference.
  QCOMPARE(QDir(folder).canonicalPath(), QFileInfo(QFileInfo("/proc/self/exe").canonicalFilePath()).path());
  QVERIFY(QDir(folder).canonicalPath() != QDir(q(tmp.path())).canonicalPath());
}

void ShellTest::dark_theme() {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  QVERIFY(app);
  standalone_app::detail::apply_dark_theme(*app);
  const QPalette palette = QApplication::palette();
  // The selection takes the stronger accent (white on #6a6ef6 is only
  // 4.06:1); placeholders and links get colours readable on navy.
  const std::pair<QPalette::ColorRole, const char*> roles[] = {
      {QPalette::Window, "#0b1c33"},      {QPalette::WindowText, "#e8eaed"},  {QPalette::Base, "#0e2340"},
      {QPalette::AlternateBase, "#0b1c33"}, {QPalette::Text, "#e8eaed"},      {QPalette::Button, "#12294a"},
      {QPalette::ButtonText, "#e8eaed"},  {QPalette::Highlight, "#575bf5"},   {QPalette::HighlightedText, "#ffffff"},
      {QPalette::ToolTipBase, "#12294a"}, {QPalette::ToolTipText, "#e8eaed"}, {QPalette::PlaceholderText, "#8d99ad"},
      {QPalette::Link, "#8ab4f8"},        {QPalette::LinkVisited, "#c58af9"}};
  // In the disabled group three text roles turn grey and the rest keep their colour: Text is
  // expected as #e8eaed when active but #8d99ad when disabled, while Highlight stays #575bf5 in
  // all three groups.
  const auto disabled_text = [](QPalette::ColorGroup group, QPalette::ColorRole role) {
    return group == QPalette::Disabled &&
           (role == QPalette::WindowText || role == QPalette::Text || role == QPalette::ButtonText);
  };
  for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    for (const auto& [role, colour] : roles) {
      QCOMPARE(palette.color(group, role), QColor(disabled_text(group, role) ? "#8d99ad" : colour));
    }
  }
  // The rules of the sheet in their order; the default button takes the
  // stronger accent, and rules for the disabled state, focus and scroll
  // bars follow.
  const QStringList rules = app->styleSheet().split('\n', Qt::SkipEmptyParts);
  const QStringList first{
      "QPushButton { background-color: #12294a; border: 1px solid #2a4570; border-radius: 4px; padding: 5px 12px; }",
      "QPushButton:hover { background-color: #1a3a6c; }",
      "QPushButton:pressed { background-color: #0b1c33; }",
      "QPushButton:default { background-color: #575bf5; border: 1px solid #575bf5; color: white; }",
      "QTabBar::tab { background: #0b1c33; color: #e8eaed; padding: 6px 14px; }",
      "QTabBar::tab:selected { background: #0e2340; border-bottom: 2px solid #6a6ef6; }",
      "QLineEdit, QTextEdit, QListWidget { background-color: #0e2340; border: 1px solid #2a4570; }"};
  // Compares the text and the order of the first seven rules exactly, so any edit to one of them
  // in the theme has to be repeated here.
  QCOMPARE(rules.mid(0, first.size()), first);
  QVERIFY(rules.contains("QPushButton:disabled { background-color: #0b1c33; border-color: #2a4570; color: #8d99ad; }"));
  // When two matching rules weigh the same, the later one wins, so the disabled rule must come
  // after the default one or a disabled default button would keep its accent. The default rule
  // sits at index 3; a missing disabled rule gives -1 and fails too.
  QVERIFY(rules.indexOf(QRegularExpression("^QPushButton:disabled .*")) >
          rules.lastIndexOf(QRegularExpression("^QPushButton:default.*")));

  // Every widget of the process picks the theme up, message boxes included.
  QWidget plain;
  QCOMPARE(plain.palette().color(QPalette::Window), QColor("#0b1c33"));
  // Style sheet and palette apply to the whole application, so both are cleared for the window and
  // dialog tests that run afterwards.
  app->setStyleSheet(QString());
  QApplication::setPalette(QPalette());
}

void ShellTest::main_window_data() {
  QTest::addColumn<bool>("with_logo");
  QTest::addColumn<bool>("with_icon");
  QTest::newRow("no images") << false << false;
  QTest::newRow("logo only") << true << false;
  QTest::newRow("icon only") << false << true;
  QTest::newRow("logo and icon") << true << true;
}

void ShellTest::main_window() {
  QFETCH(bool, with_logo);
  QFETCH(bool, with_icon);
  korvel_test::TempDir tmp;
  // The logo is red and wider than tall, the icon blue, so each can be told
  // apart wherever it is used.
  if (with_logo) write_image(tmp / "logo.png", QSize(200, 100), Qt::red, "PNG");
  if (with_icon) write_image(tmp / "icon.ico", QSize(32, 32), Qt::blue, "ICO");

  auto* panel = new QLabel("the panel");
  panel->setObjectName("panel");
  // The logo path is passed even in rows where no such file was written, which is how a missing
  // logo is tested. The icon's path is never passed, so the window has to find icon.ico by itself.
  // Once in the layout, the panel belongs to the window, which deletes it.
  StandaloneMainWindow window(APP, q(tmp / "logo.png"), panel);
  QCOMPARE(window.windowTitle(), APP + "  (" + standalone_app::website() + ")");
  QVERIFY(!standalone_app::website().contains("://"));

  // The icon file wins over the logo when both exist, and the logo serves as the window icon only
  // without it. With neither file the icon stays null.
  if (with_icon) {
    QCOMPARE(icon_colour(window.windowIcon()), QColor(Qt::blue));
  } else if (with_logo) {
    QCOMPARE(icon_colour(window.windowIcon()), QColor(Qt::red));
  } else {
    QVERIFY(window.windowIcon().isNull());
  }

  // Header row above the panel: [logo,] name, stretch, About.
  auto* column = qobject_cast<QVBoxLayout*>(window.centralWidget()->layout());
  QVERIFY(column);
  QCOMPARE(column->count(), 2);
  auto* header = qobject_cast<QHBoxLayout*>(column->itemAt(0)->layout());
  QVERIFY(header);
  QCOMPARE(column->itemAt(1)->widget(), panel);
  QList<QWidget*> row = widgets_in(header);
  QCOMPARE(row.size(), with_logo ? 3 : 2);
  // Taking the logo off the front leaves the name at index 0 and the button at index 1 in every
  // data row.
  if (with_logo) {
    auto* logo = qobject_cast<QLabel*>(row.takeFirst());
    QVERIFY(logo);
    const QPixmap pixmap = logo->pixmap();
    // The 200x100 logo is scaled down to 80x40 with its 2:1 shape kept, so (40, 20) is the centre
    // of the result.
    QCOMPARE(pixmap.size(), QSize(80, 40));
    QCOMPARE(pixmap.toImage().pixelColor(40, 20), QColor(Qt::red));
  }
  auto* name = qobject_cast<QLabel*>(row[0]);
  QVERIFY(name);
  QCOMPARE(name->textFormat(), Qt::RichText);
  QCOMPARE(name->text(), "<b>" + APP.toHtmlEscaped() + "</b>");
  auto* about = qobject_cast<QPushButton*>(row[1]);
  QVERIFY(about);
  QCOMPARE(about->text(), QString("About"));
  // The stretch sits between the name and the button.
  QVERIFY(header->itemAt(header->count() - 2)->spacerItem() != nullptr);
}

void ShellTest::about_box_data() {
  ui_test::add_flag_rows("with_logo", {{"with logo", true}, {"without logo", false}});
}

void ShellTest::about_box() {
  QFETCH(bool, with_logo);
  korvel_test::TempDir tmp;
  if (with_logo) write_image(tmp / "logo.png", QSize(320, 160), Qt::red, "PNG");
  // The box is built on the stack and not executed, so its layout can be examined without a nested
  // event loop and result() can still be read after it closes.
  AboutDialog box(APP, q(tmp / "logo.png"));
  QCOMPARE(box.windowTitle(), "About " + APP);

  QList<QWidget*> rows = widgets_in(box.layout());
  QCOMPARE(rows.size(), with_logo ? 5 : 4);
  // The alignment is read from the layout items, not from the widgets, and must hold for each row,
  // the logo included.
  for (int i = 0; i < box.layout()->count(); ++i) {
    QCOMPARE(box.layout()->itemAt(i)->alignment(), Qt::AlignHCenter);
  }
  if (with_logo) {
    auto* logo = qobject_cast<QLabel*>(rows.takeFirst());
    QVERIFY(logo);
    // The About box shows the logo larger than the header does: 320x160 comes out at 160x80, again
    // with its shape kept.
    QCOMPARE(logo->pixmap().size(), QSize(160, 80));
  }
  auto* name = qobject_cast<QLabel*>(rows[0]);
  QVERIFY(name);
  QCOMPARE(name->text(), "<b>" + APP.toHtmlEscaped() + "</b>");
  auto* contact = qobject_cast<QLabel*>(rows[1]);
  QVERIFY(contact);
  const QString site = standalone_app::website();
  QCOMPARE(contact->text(), "Website: <a href=\"https://" + site + "\">" + site + "</a><br>WhatsApp: " +
                                standalone_app::whatsapp());
  QCOMPARE(contact->textFormat(), Qt::RichText);
  QVERIFY(contact->openExternalLinks());
  auto* requirement = qobject_cast<QLabel*>(rows[2]);
  QVERIFY(requirement);
  // The requirement of this build, not of another platform's.
#if defined(Q_OS_LINUX)
  QCOMPARE(requirement->text(), QString("Requires %1-bit Linux (%2) with Qt %3.%4 or later and libjpeg-turbo.")
                                    .arg(QSysInfo::WordSize)
                                    .arg(QSysInfo::buildCpuArchitecture())
                                    .arg(QT_VERSION_MAJOR)
                                    .arg(QT_VERSION_MINOR));
#elif defined(Q_OS_WIN)
  QCOMPARE(requirement->text(), QString("Requires Windows 10 / Windows Server 2019 or later (64-bit)."));
#endif
  QCOMPARE(requirement->styleSheet(), QString("color: #888888;"));
  auto* ok = qobject_cast<QPushButton*>(rows[3]);
  QVERIFY(ok);
  QCOMPARE(ok->text(), QString("OK"));

  box.show();
  QTest::mouseClick(ok, Qt::LeftButton);
  QVERIFY(!box.isVisible());
  // A dialog's result starts as Rejected, so Accepted shows that the button accepted the dialog
  // and did not merely hide it.
  QCOMPARE(box.result(), int(QDialog::Accepted));
}

void ShellTest::about_button_opens_modal_box() {
  korvel_test::TempDir tmp;
  StandaloneMainWindow window(APP, q(tmp / "logo.png"), new QLabel("panel"));
  window.show();
  QWidget* parent_seen = nullptr;
  // The watcher has to exist before the click, since the modal box opens and closes while the
  // click is still being handled. Its callback presses OK, which ends the box and lets the click
  // return.
  ModalWatcher watcher([&](QWidget* modal) {
    parent_seen = modal->parentWidget();
    QTest::mouseClick(widget<QPushButton>(modal, "about_ok_btn"), Qt::LeftButton);
  });
  QTest::mouseClick(widget<QPushButton>(&window, "about_btn"), Qt::LeftButton);
  // The box is gone by now, so its class and title are read from the watcher's records and not
  // from the widget. The count is cast because QCOMPARE wants the same type on both sides.
  QCOMPARE(watcher.seen().size(), std::size_t(1));
  QCOMPARE(watcher.seen()[0].class_name, QString("AboutDialog"));
  QCOMPARE(watcher.seen()[0].title, "About " + APP);
  QCOMPARE(parent_seen, &window);

  // Each click builds a new box.
  QTest::mouseClick(widget<QPushButton>(&window, "about_btn"), Qt::LeftButton);
  // The same watcher is still active and closes the second box too; its records add up, hence two
  // and not one.
  QCOMPARE(watcher.seen().size(), std::size_t(2));
}

// Creates the QApplication that the widgets and the cast in dark_theme need, then runs the slots.
// The moc file is included because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_MAIN(ShellTest)
#include "shell_test.moc"
