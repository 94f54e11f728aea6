// The main window of a desktop program: a header row (logo, bold name,
// About button) above the panel the program supplies, opened at a size that
// fits the screen.
#pragma once

#include <QMainWindow>
#include <QSize>
#include <QString>

class QHBoxLayout;
class QVBoxLayout;

class StandaloneMainWindow : public QMainWindow {
  Q_OBJECT

 public:
  // logo_path is the full path of "logo.png", which need not exist; an
  // "icon.ico" beside it is preferred as the window icon. The window takes
  // ownership of panel_widget.
  StandaloneMainWindow(const QString& app_name, const QString& logo_path, QWidget* panel_widget,
                       QWidget* parent = nullptr);

  // Shows the window centred on its screen at `wanted`, or at the smallest
  // larger size at which the panel's height for its width (the height it
  // needs to show everything) fits; never larger than the screen's free
  // area, where a panel that scrolls then scrolls.
  void show_fitted(QSize wanted);

  // The size (frame excluded) show_fitted chooses when `room` is free.
  QSize fitted_size(QSize wanted, QSize room) const;

 private:
  void show_about();
  // The window's height for a width when the panel is shown whole.
  int height_showing_panel(int width) const;

  QString app_name_;
  QString logo_path_;
  QVBoxLayout* column_ = nullptr;
  QHBoxLayout* header_ = nullptr;
  QWidget* panel_ = nullptr;
};
