// Main window: title, icon rules and the header row above the panel.
#include "standalone_app_common/standalone_main_window.hpp"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include "standalone_app_common/about_dialog.hpp"
#include "standalone_app_common/standalone_app.hpp"

StandaloneMainWindow::StandaloneMainWindow(const QString& app_name, const QString& logo_path,
                                           QWidget* panel_widget, QWidget* parent)
    : QMainWindow(parent), app_name_(app_name), logo_path_(logo_path) {
  setWindowTitle(QStringLiteral("%1  (%2)").arg(app_name, standalone_app::website()));

  const bool has_logo = QFileInfo::exists(logo_path);
  const QString icon_path = QDir(QFileInfo(logo_path).path()).filePath(QStringLiteral("icon.ico"));
  if (QFileInfo::exists(icon_path)) {
    setWindowIcon(QIcon(icon_path));
  } else if (has_logo) {
    setWindowIcon(QIcon(logo_path));
  }

  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);

  auto* header = new QHBoxLayout;
  if (has_logo) {
    auto* logo = new QLabel(central);
    logo->setObjectName("header_logo");
    logo->setPixmap(QPixmap(logo_path).scaledToHeight(40, Qt::SmoothTransformation));
    header->addWidget(logo);
  }
  auto* name = new QLabel(QStringLiteral("<b>%1</b>").arg(app_name.toHtmlEscaped()), central);
  name->setObjectName("header_name");
  name->setTextFormat(Qt::RichText);
  header->addWidget(name);
  header->addStretch();
  auto* about = new QPushButton(QStringLiteral("About"), central);
  about->setObjectName("about_btn");
  connect(about, &QPushButton::clicked, this, &StandaloneMainWindow::show_about);
  header->addWidget(about);
  layout->addLayout(header);

  if (panel_widget != nullptr) layout->addWidget(panel_widget, 1);
  setCentralWidget(central);
}

void StandaloneMainWindow::show_about() {
  AboutDialog dialog(app_name_, logo_path_, this);
  dialog.exec();
}
