// The main window of a desktop program: a header row (logo, bold name,
// About button) above the panel the program supplies.
#pragma once

#include <QMainWindow>
#include <QString>

class StandaloneMainWindow : public QMainWindow {
  Q_OBJECT

 public:
  // logo_path is the full path of "logo.png", which need not exist; an
  // "icon.ico" beside it is preferred as the window icon. The window takes
  // ownership of panel_widget.
  StandaloneMainWindow(const QString& app_name, const QString& logo_path, QWidget* panel_widget,
                       QWidget* parent = nullptr);

 private:
  void show_about();

  QString app_name_;
  QString logo_path_;
};
