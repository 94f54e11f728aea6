// Helpers shared by the desktop tests: finding named widgets, answering the
// modal dialogs the widgets open (warning boxes, file dialogs) from a timer
// so that a test is never blocked by one, and simulating drops of files.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDropEvent>
#include <QFileDialog>
#include <QMessageBox>
#include <QMimeData>
#include <QObject>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <utility>
#include <vector>

namespace ui_test {

template <typename T>
T* widget(QObject* root, const char* name) {
  return root->findChild<T*>(QString::fromLatin1(name));
}

// Polls for the active modal widget while it lives; every modal widget that
// shows up is recorded and handed to the handler, which must close it.
class ModalWatcher : public QObject {
 public:
  struct Seen {
    QString class_name;
    QString title;
    QString text;  // a message box's text
  };

  explicit ModalWatcher(std::function<void(QWidget*)> handler = {}) : handler_(std::move(handler)) {
    timer_.setInterval(5);
    connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
    timer_.start();
  }

  const std::vector<Seen>& seen() const { return seen_; }

  // Closes every message box with its default button.
  static void dismiss(QWidget* modal) {
    if (auto* dialog = qobject_cast<QDialog*>(modal)) {
      dialog->reject();
    } else {
      modal->close();
    }
  }

 private:
  void poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || !modal->isVisible()) return;
    Seen entry{QString::fromLatin1(modal->metaObject()->className()), modal->windowTitle(), {}};
    if (auto* box = qobject_cast<QMessageBox*>(modal)) entry.text = box->text();
    seen_.push_back(entry);
    if (handler_) {
      handler_(modal);
    } else {
      dismiss(modal);
    }
  }

  std::function<void(QWidget*)> handler_;
  QTimer timer_;
  std::vector<Seen> seen_;
};

// Clicks a check box or radio button on its indicator: the middle of a
// button stretched wider than its text lies outside the clickable part.
inline void click_indicator(QAbstractButton* button) {
  QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, QPoint(6, button->height() / 2));
}

// Sends the drag-enter and drop events of local paths onto a widget (for an
// item view, its viewport).
inline bool drop_paths(QWidget* target, const QStringList& paths) {
  QMimeData mime;
  QList<QUrl> urls;
  for (const QString& path : paths) urls.append(QUrl::fromLocalFile(path));
  mime.setUrls(urls);
  const QPoint centre = target->rect().center();
  QDragEnterEvent enter(centre, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
  if (!enter.isAccepted()) return false;
  QDropEvent drop(QPointF(centre), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &drop);
  return drop.isAccepted();
}

}  // namespace ui_test
