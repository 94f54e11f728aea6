// Start-up sequence and theme of the desktop programs.
#include "standalone_app_common/standalone_app.hpp"

#include <QApplication>
#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QPalette>
#include <QSysInfo>
#include <QWidget>

#include <array>
#include <cstdlib>
#include <utility>

#include "standalone_app_common/standalone_main_window.hpp"
#include "standalone_app_common/theme_style.hpp"

namespace standalone_app {

QString website() {
  QString site = QStringLiteral(KORVEL_WEBSITE);
  for (const QLatin1String scheme : {QLatin1String("https://"), QLatin1String("http://")}) {
    if (site.startsWith(scheme, Qt::CaseInsensitive)) site.remove(0, scheme.size());
  }
  return site;
}

QString whatsapp() { return QStringLiteral(KORVEL_WHATSAPP); }

QString platform_requirement() {
  const int bits = QSysInfo::WordSize;
#if defined(Q_OS_WIN)
  // Qt 6 runs on Windows 10 (1809) / Windows Server 2019 and later.
  return QStringLiteral("Requires Windows 10 / Windows Server 2019 or later (%1-bit).").arg(bits);
#elif defined(Q_OS_MACOS)
  return QStringLiteral("Requires macOS %1.%2 or later (%3-bit).")
      .arg(__MAC_OS_X_VERSION_MIN_REQUIRED / 10000)
      .arg(__MAC_OS_X_VERSION_MIN_REQUIRED / 100 % 100)
      .arg(bits);
#else
  // Linux and the like: the program links the system's Qt and libjpeg.
  return QStringLiteral("Requires %1-bit %2 (%3) with Qt %4.%5 or later and libjpeg-turbo.")
      .arg(bits)
      .arg(QSysInfo::kernelType() == QLatin1String("linux") ? QStringLiteral("Linux") : QSysInfo::kernelType())
      .arg(QSysInfo::buildCpuArchitecture())
      .arg(QT_VERSION_MAJOR)
      .arg(QT_VERSION_MINOR);
#endif
}

namespace detail {

void set_environment_defaults() {
  for (const char* name : {"QT_OPENGL", "QT_QUICK_BACKEND", "QT_ANGLE_PLATFORM"}) {
    if (!qEnvironmentVariableIsSet(name)) qputenv(name, "software");
  }
}

QString program_folder() { return QCoreApplication::applicationDirPath(); }

QString dark_style_sheet() {
  return QStringLiteral(
             "QPushButton { background-color: #12294a; border: 1px solid #2a4570; border-radius: 4px; "
             "padding: 5px 12px; }\n"
             "QPushButton:hover { background-color: #1a3a6c; }\n"
             "QPushButton:pressed { background-color: #0b1c33; }\n"
             // White on the accent #6a6ef6 is 4.06:1, short of the 4.5:1
             // text needs: the default button takes the stronger accent,
             // darker still under the mouse and pressed.
             "QPushButton:default { background-color: %1; border: 1px solid %1; color: white; }\n"
             "QTabBar::tab { background: #0b1c33; color: #e8eaed; padding: 6px 14px; }\n"
             "QTabBar::tab:selected { background: #0e2340; border-bottom: 2px solid #6a6ef6; }\n"
             "QLineEdit, QTextEdit, QListWidget { background-color: #0e2340; border: 1px solid #2a4570; }\n"
             "QPushButton:default:hover { background-color: %2; border-color: %2; }\n"
             "QPushButton:default:pressed { background-color: %3; border-color: %3; }\n"
             // A disabled button goes flat and dim (Repair during a run
             // beside an enabled Stop); last, so that it wins over :default.
             "QPushButton:disabled { background-color: #0b1c33; border-color: #2a4570; color: %4; }\n"
             "QLineEdit:focus, QTextEdit:focus, QListWidget:focus { border-color: %5; }\n"
             // Fusion draws scroll bars in shades of the button colour,
             // which vanish on navy.
             "QScrollBar:vertical { background: #0b1c33; width: 14px; margin: 0; }\n"
             "QScrollBar:horizontal { background: #0b1c33; height: 14px; margin: 0; }\n"
             "QScrollBar::handle { background: %6; border-radius: 4px; }\n"
             "QScrollBar::handle:vertical { min-height: 32px; margin: 2px 3px; }\n"
             "QScrollBar::handle:horizontal { min-width: 32px; margin: 3px 2px; }\n"
             "QScrollBar::handle:hover, QScrollBar::handle:pressed { background: %7; }\n"
             "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; background: none; }\n"
             "QScrollBar::add-page, QScrollBar::sub-page { background: none; }\n")
      .arg(QLatin1String(ACCENT_STRONG), QLatin1String(ACCENT_STRONG_HOVER), QLatin1String(ACCENT_STRONG_PRESSED),
           QLatin1String(TEXT_MUTED), QLatin1String(LINK), QLatin1String(SCROLL_HANDLE),
           QLatin1String(INDICATOR_OUTLINE));
}

void apply_dark_theme(QApplication& app) {
  // Fusion takes every colour from the palette on every platform (the
  // native Windows and macOS styles ignore much of it); the indicators are
  // drawn by the theme itself.
  QApplication::setStyle(new ThemeStyle);
  const std::array<std::pair<QPalette::ColorRole, QColor>, 14> roles{{
      {QPalette::Window, QColor(BG_WINDOW)},
      {QPalette::WindowText, QColor(TEXT_COLOR)},
      {QPalette::Base, QColor(BG_BASE)},
      {QPalette::AlternateBase, QColor(BG_WINDOW)},
      {QPalette::Text, QColor(TEXT_COLOR)},
      {QPalette::Button, QColor(BG_BUTTON)},
      {QPalette::ButtonText, QColor(TEXT_COLOR)},
      {QPalette::Highlight, QColor(ACCENT_STRONG)},
      {QPalette::HighlightedText, QColor(Qt::white)},
      {QPalette::ToolTipBase, QColor(BG_BUTTON)},
      {QPalette::ToolTipText, QColor(TEXT_COLOR)},
      {QPalette::PlaceholderText, QColor(TEXT_MUTED)},
      {QPalette::Link, QColor(LINK)},
      {QPalette::LinkVisited, QColor(LINK_VISITED)},
  }};
  QPalette palette;
  for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    for (const auto& [role, colour] : roles) palette.setColor(group, role, colour);
  }
  // Disabled controls read as such: dimmer text, still over 5:1.
  for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    palette.setColor(QPalette::Disabled, role, QColor(TEXT_MUTED));
  }
  QApplication::setPalette(palette);
  app.setStyleSheet(dark_style_sheet());
}

}  // namespace detail

void run_standalone_app(int& argc, char** argv, const QString& app_name,
                        const std::function<QWidget*()>& panel_factory, int width, int height) {
  detail::set_environment_defaults();
  int code = 0;
  {
    QApplication app(argc, argv);
    // Beside the executable, found through the system rather than argv[0],
    // which holds no folder when the program was started through PATH.
    const QString logo_path = QDir(detail::program_folder()).filePath(QStringLiteral("logo.png"));
    detail::apply_dark_theme(app);
    QWidget* panel = panel_factory();
    // The window owns the panel; destroying it at the end of this scope lets
    // a panel with a running job stop and wait for it before the process
    // exits.
    StandaloneMainWindow window(app_name, logo_path, panel);
    window.show_fitted(QSize(width, height));
    code = QApplication::exec();
  }
  std::exit(code);
}

}  // namespace standalone_app
