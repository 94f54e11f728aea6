// About box of the desktop programs. The website link opens in the system
// browser; the logo row appears only when the logo file exists; the
// requirement is the one of this build.
#include "standalone_app_common/about_dialog.hpp"

#include <QFileInfo>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include "standalone_app_common/standalone_app.hpp"

// Builds the whole dialog in its constructor, adding each row to one vertical layout, so the order
// of the calls is the order on screen. Texts go through one helper that creates, names and centres
// a label and returns it for further settings. The dialog is the parent of each widget and frees
// them with itself.
AboutDialog::AboutDialog(const QString& app_name, const QString& logo_path, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(QStringLiteral("About %1").arg(app_name));
  auto* layout = new QVBoxLayout(this);
  auto add_row = [&](QWidget* row) { layout->addWidget(row, 0, Qt::AlignHCenter); };
  auto centred_label = [&](const QString& text, const char* name) {
    auto* label = new QLabel(text, this);
    label->setObjectName(QString::fromLatin1(name));
    label->setAlignment(Qt::AlignCenter);
    add_row(label);
    return label;
  };

  if (QFileInfo::exists(logo_path)) {
    auto* logo = centred_label(QString(), "about_logo");
    logo->setPixmap(QPixmap(logo_path).scaledToWidth(160, Qt::SmoothTransformation));
  }
  // Rich text would read a name such as "A<B" as a tag, so it is escaped here; the window title is
  // plain text and takes the name as it is.
  centred_label(QStringLiteral("<b>%1</b>").arg(app_name.toHtmlEscaped()), "about_name")
      ->setTextFormat(Qt::RichText);

  // website() has already dropped any scheme, so the prefix added below appears once.
  const QString site = standalone_app::website().toHtmlEscaped();
  auto* contact = centred_label(QStringLiteral("Website: <a href=\"https://%1\">%1</a><br>WhatsApp: %2")
                                    .arg(site, standalone_app::whatsapp().toHtmlEscaped()),
                                "about_contact");
  contact->setTextFormat(Qt::RichText);
  // Without this a click would only emit linkActivated and open nothing.
  contact->setOpenExternalLinks(true);
  contact->setTextInteractionFlags(Qt::TextBrowserInteraction);

  centred_label(standalone_app::platform_requirement(), "about_requirements")
      ->setStyleSheet(QStringLiteral("color: #888888;"));

  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setObjectName("about_ok_btn");
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  add_row(ok);
}
