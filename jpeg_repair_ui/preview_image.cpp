// Scaled, upright reading of a preview picture.
#include "jpeg_repair_ui/preview_image.hpp"

#include <QImageIOHandler>
#include <QImageReader>

namespace jpeg_repair_ui {

QImage read_fitted_image(const QString& path, QSize box) {
  if (box.isEmpty()) return {};
  QImageReader reader(path);
  reader.setAutoTransform(true);
  // The stored size is the one before the EXIF turn, and so is the size the
  // reader is asked for: a quarter turn swaps them.
  const QSize stored = reader.size();
  if (!stored.isValid()) return {};
  const bool quarter_turn = (reader.transformation() & QImageIOHandler::TransformationRotate90) != 0;
  const QSize upright = quarter_turn ? stored.transposed() : stored;
  const QSize fitted = upright.scaled(box, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
  reader.setScaledSize(quarter_turn ? fitted.transposed() : fitted);
  return reader.read();
}

}  // namespace jpeg_repair_ui
