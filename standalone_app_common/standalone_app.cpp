// Start-up sequence and theme of the desktop programs.
#include "standalone_app_common/standalone_app.hpp"

#include <QApplication>
#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QPalette>
#include <QWidget>

#include <array>
#include <cstdlib>
#include <utility>

#include "standalone_app_common/standalone_main_window.hpp"

namespace standalone_app {

QString website() {
  QString site = QStringLiteral(KORVEL_WEBSITE);
  for (const QLatin1String scheme : {QLatin1String("https://"), QLatin1String("http://")}) {
    if (site.startsWith(scheme, Qt::CaseInsensitive)) site.remove(0, scheme.size());
  }
  return site;
}

QString whatsapp() { return QStringLiteral(KORVEL_WHATSAPP); }

namespace detail {

void set_environment_defaults() {
  for (const char* name : {"QT_OPENGL", "QT_QUICK_BACKEND", "QT_ANGLE_PLATFORM"}) {
    if (!qEnvironmentVariableIsSet(name)) qputenv(name, "software");
  }
}

QString base_folder(const QString& program_path) {
  if (program_path.isEmpty()) return QDir::currentPath();
  return QFileInfo(program_path).absolutePath();
}

QString dark_style_sheet() {
  return QStringLiteral(
      "QPushButton { background-color: #12294a; border: 1px solid #2a4570; border-radius: 4px; "
      "padding: 5px 12px; }\n"
      "QPushButton:hover { background-color: #1a3a6c; }\n"
      "QPushButton:pressed { background-color: #0b1c33; }\n"
      "QPushButton:default { background-color: #6a6ef6; border: 1px solid #6a6ef6; color: white; }\n"
      "QTabBar::tab { background: #0b1c33; color: #e8eaed; padding: 6px 14px; }\n"
      "QTabBar::tab:selected { background: #0e2340; border-bottom: 2px solid #6a6ef6; }\n"
      "QLineEdit, QTextEdit, QListWidget { background-color: #0e2340; border: 1px solid #2a4570; }\n");
}

void apply_dark_theme(QApplication& app) {
  const std::array<std::pair<QPalette::ColorRole, QColor>, 11> roles{{
      {QPalette::Window, QColor(BG_WINDOW)},
      {QPalette::WindowText, QColor(TEXT_COLOR)},
      {QPalette::Base, QColor(BG_BASE)},
      {QPalette::AlternateBase, QColor(BG_WINDOW)},
      {QPalette::Text, QColor(TEXT_COLOR)},
      {QPalette::Button, QColor(BG_BUTTON)},
      {QPalette::ButtonText, QColor(TEXT_COLOR)},
      {QPalette::Highlight, QColor(ACCENT)},
      {QPalette::HighlightedText, QColor(Qt::white)},
      {QPalette::ToolTipBase, QColor(BG_BUTTON)},
      {QPalette::ToolTipText, QColor(TEXT_COLOR)},
  }};
  QPalette palette;
  for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    for (const auto& [role, colour] : roles) palette.setColor(group, role, colour);
  }
  QApplication::setPalette(palette);
  app.setStyleSheet(dark_style_sheet());
}

}  // namespace detail

void run_standalone_app(int& argc, char** argv, const QString& app_name,
                        const std::function<QWidget*()>& panel_factory, int width, int height) {
  detail::set_environment_defaults();
  const QString program = argc > 0 ? QString::fromLocal8Bit(argv[0]) : QString();
  const QString logo_path = QDir(detail::base_folder(program)).filePath(QStringLiteral("logo.png"));
  int code = 0;
  {
    QApplication app(argc, argv);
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
