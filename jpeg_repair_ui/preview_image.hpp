// Reading a repaired photo for the preview: only ever at the size it is
// shown, never whole. A JPEG reader told the size it should deliver decodes
// at a fraction of the photo's size (libjpeg's DCT scaling), so a
// 50-megapixel photo previews in a blink instead of tripping Qt's image
// allocation limit (128 MB, about 33 megapixels of 32-bit pixels).
#pragma once

#include <QImage>
#include <QSize>
#include <QString>

namespace jpeg_repair_ui {

// The image at `path` turned upright by its EXIF orientation and scaled,
// up or down with its aspect ratio kept, to the largest size that fits in
// `box`. A null image when the file cannot be read as an image.
QImage read_fitted_image(const QString& path, QSize box);

}  // namespace jpeg_repair_ui
