// The widget style of the dark navy theme: Qt's Fusion style, which takes
// its colours from the palette on every platform, with check box and radio
// button indicators drawn so that they stand out on navy. Fusion outlines an
// indicator in a darker shade of the window colour, which on this theme is
// all but invisible.
#pragma once

#include <QProxyStyle>

namespace standalone_app::detail {

class ThemeStyle : public QProxyStyle {
  Q_OBJECT

 public:
  ThemeStyle();

  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
};

}  // namespace standalone_app::detail
