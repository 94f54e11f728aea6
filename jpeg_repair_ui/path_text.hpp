// Conversions between Qt's path text and std::filesystem paths. The engine
// speaks std::filesystem; the widgets speak QString. Going through Qt's
// file-name codec keeps names that are not valid UTF-8 intact both ways.
#pragma once

#include <QFile>
#include <QString>

#include <filesystem>

namespace jpeg_repair_ui {

inline std::filesystem::path to_fs_path(const QString& path) {
  return std::filesystem::path(QFile::encodeName(path).toStdString());
}

inline QString to_qstring(const std::filesystem::path& path) {
  return QFile::decodeName(QByteArray::fromStdString(path.native()));
}

}  // namespace jpeg_repair_ui
