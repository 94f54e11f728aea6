// Main window: title, icon rules, the header row above the panel, and the
// opening size.
#include "standalone_app_common/standalone_main_window.hpp"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <algorithm>

#include "standalone_app_common/about_dialog.hpp"
#include "standalone_app_common/standalone_app.hpp"

namespace {

// X11 tells a window its frame only once the window manager has mapped it;
// until then this much is kept free for a title bar.
constexpr int ASSUMED_TITLE_BAR = 32;
// Widths tried, in this step, when the panel is too tall at the wanted one.
constexpr int WIDTH_STEP = 40;

}  // namespace

StandaloneMainWindow::StandaloneMainWindow(const QString& app_name, const QString& logo_path,
                                           QWidget* panel_widget, QWidget* parent)
    : QMainWindow(parent), app_name_(app_name), logo_path_(logo_path), panel_(panel_widget) {
  setWindowTitle(QStringLiteral("%1  (%2)").arg(app_name, standalone_app::website()));

  const bool has_logo = QFileInfo::exists(logo_path);
  const QString icon_path = QDir(QFileInfo(logo_path).path()).filePath(QStringLiteral("icon.ico"));
  if (QFileInfo::exists(icon_path)) {
    setWindowIcon(QIcon(icon_path));
  } else if (has_logo) {
    setWindowIcon(QIcon(logo_path));
  }

  auto* central = new QWidget(this);
  column_ = new QVBoxLayout(central);

  header_ = new QHBoxLayout;
  if (has_logo) {
    auto* logo = new QLabel(central);
    logo->setObjectName("header_logo");
    logo->setPixmap(QPixmap(logo_path).scaledToHeight(40, Qt::SmoothTransformation));
    header_->addWidget(logo);
  }
  auto* name = new QLabel(QStringLiteral("<b>%1</b>").arg(app_name.toHtmlEscaped()), central);
  name->setObjectName("header_name");
  name->setTextFormat(Qt::RichText);
  header_->addWidget(name);
  header_->addStretch();
  auto* about = new QPushButton(QStringLiteral("About"), central);
  about->setObjectName("about_btn");
  connect(about, &QPushButton::clicked, this, &StandaloneMainWindow::show_about);
  header_->addWidget(about);
  column_->addLayout(header_);

  if (panel_widget != nullptr) column_->addWidget(panel_widget, 1);
  setCentralWidget(central);
}

int StandaloneMainWindow::height_showing_panel(int width) const {
  const QMargins margins = column_->contentsMargins();
  const int chrome = margins.top() + header_->sizeHint().height() + column_->spacing() + margins.bottom();
  if (panel_ == nullptr) return chrome;
  const int panel_width = width - margins.left() - margins.right();
  const int panel_height = panel_->hasHeightForWidth() ? panel_->heightForWidth(panel_width)
                                                       : panel_->minimumSizeHint().height();
  return chrome + std::max(panel_height, panel_->minimumSizeHint().height());
}

QSize StandaloneMainWindow::fitted_size(QSize wanted, QSize room) const {
  const QMargins margins = column_->contentsMargins();
  const int narrowest =
      margins.left() + margins.right() + (panel_ != nullptr ? panel_->minimumSizeHint().width() : 0);
  int width = std::min(std::max(wanted.width(), narrowest), room.width());
  int height = height_showing_panel(width);
  // A wider window wraps the long texts into fewer lines: the narrowest
  // width at which the whole panel fits the screen's height, if any.
  for (int candidate = width; height > room.height() && candidate < room.width();) {
    candidate = std::min(candidate + WIDTH_STEP, room.width());
    const int candidate_height = height_showing_panel(candidate);
    if (candidate_height <= room.height()) {
      width = candidate;
      height = candidate_height;
    }
  }
  if (height > room.height()) {
    // The panel scrolls: its scroll bar takes its width from the window,
    // not from the wanted width left for the panel's controls.
    width = std::min(std::max(width, wanted.width() + style()->pixelMetric(QStyle::PM_ScrollBarExtent)),
                     room.width());
    height = room.height();
  }
  return {width, std::max(height, std::min(wanted.height(), room.height()))};
}

void StandaloneMainWindow::show_fitted(QSize wanted) {
  ensurePolished();
  // A platform window of its own, so that the frame is known where the
  // platform knows it before the window is shown.
  winId();
  QMargins frame = windowHandle() != nullptr ? windowHandle()->frameMargins() : QMargins();
  if (frame.isNull()) frame.setTop(ASSUMED_TITLE_BAR);
  const QScreen* screen = this->screen();
  const QRect available = screen != nullptr ? screen->availableGeometry() : QRect(QPoint(0, 0), wanted);
  const QSize frame_size(frame.left() + frame.right(), frame.top() + frame.bottom());
  const QSize size = fitted_size(wanted, available.size() - frame_size);
  resize(size);
  const QSize outer = size + frame_size;
  move(available.left() + std::max(0, (available.width() - outer.width()) / 2),
       available.top() + std::max(0, (available.height() - outer.height()) / 2));
  show();
}

void StandaloneMainWindow::show_about() {
  AboutDialog dialog(app_name_, logo_path_, this);
  dialog.exec();
}
