// The About box: logo, name, website link, contact number and the system
// requirement, one centred row each.
#pragma once

#include <QDialog>
#include <QString>

class AboutDialog : public QDialog {
  Q_OBJECT

 public:
  AboutDialog(const QString& app_name, const QString& logo_path, QWidget* parent = nullptr);
};
