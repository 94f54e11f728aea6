// Indicators of the navy theme. Unchecked: a base-coloured box or circle
// with a light outline (over 3:1 against the window and the input fields);
// checked: filled with the strong accent, with a white mark. Disabled ones
// keep a dimmer outline and a grey mark instead of the accent, so that they
// read as switched off while still showing their state.
#include "standalone_app_common/theme_style.hpp"

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QStyleFactory>
#include <QStyleOption>

#include "standalone_app_common/standalone_app.hpp"

namespace standalone_app::detail {
namespace {

// Paints check box and radio button indicators in place of the base style's. The style's
// drawPrimitive picks out these two elements and passes the rest on to Fusion. Both painting
// functions first turn the option's state into one set of colours, so boxes and circles look alike
// in the same state. They change pen and brush without restoring them, relying on the save and
// restore around their call.
struct IndicatorColours {
  QColor outline;
  QColor fill;
  QColor mark;
};

// Disabled is decided first, so hover, press and the checked state cannot bring the accent back. A
// partly checked box counts as set and is filled like a checked one.
IndicatorColours indicator_colours(const QStyleOption& option) {
  const QStyle::State state = option.state;
  const bool set = (state & (QStyle::State_On | QStyle::State_NoChange)) != 0;
  if (!(state & QStyle::State_Enabled)) {
    return {QColor(INDICATOR_DISABLED), QColor(BG_BASE), QColor(TEXT_MUTED)};
  }
  // Focus lights the outline only when it came by keyboard; a mouse click alone does not leave it
  // lit.
  const bool lit = (state & QStyle::State_MouseOver) ||
                   ((state & QStyle::State_HasFocus) && (state & QStyle::State_KeyboardFocusChange));
  if (set) {
    const QColor accent((state & QStyle::State_Sunken) ? ACCENT_STRONG_PRESSED : ACCENT_STRONG);
    return {lit ? QColor(INDICATOR_LIT) : accent, accent, QColor(Qt::white)};
  }
  return {QColor(lit ? INDICATOR_LIT : INDICATOR_OUTLINE), QColor((state & QStyle::State_Sunken) ? BG_BUTTON : BG_BASE),
          QColor(Qt::white)};
}

void draw_check_box(const QStyleOption& option, QPainter& painter) {
  const IndicatorColours colours = indicator_colours(option);
  // A 1-pixel pen is centred on its path, so the half-pixel inset keeps the stroke inside the
  // rectangle: for a width of 18 from 0, the path runs from 0.5 to 17.5 and the stroke covers 0 to
  // 18.
  const QRectF box = QRectF(option.rect).adjusted(0.5, 0.5, -0.5, -0.5);
  painter.setPen(QPen(colours.outline, 1.0));
  painter.setBrush(colours.fill);
  painter.drawRoundedRect(box, 2.0, 2.0);
  if (option.state & QStyle::State_NoChange) {
    painter.setPen(QPen(colours.mark, 2.0, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(box.left() + box.width() * 0.25, box.center().y()),
                     QPointF(box.right() - box.width() * 0.25, box.center().y()));
  } else if (option.state & QStyle::State_On) {
    // Fractions of the box let the tick scale with it; y grows downwards, so 0.72 is its low
    // point.
    QPainterPath tick;
    tick.moveTo(box.left() + box.width() * 0.22, box.top() + box.height() * 0.52);
    tick.lineTo(box.left() + box.width() * 0.42, box.top() + box.height() * 0.72);
    tick.lineTo(box.left() + box.width() * 0.78, box.top() + box.height() * 0.30);
    painter.setPen(QPen(colours.mark, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(tick);
  }
}

void draw_radio_button(const QStyleOption& option, QPainter& painter) {
  const IndicatorColours colours = indicator_colours(option);
  const QRectF circle = QRectF(option.rect).adjusted(0.5, 0.5, -0.5, -0.5);
  painter.setPen(QPen(colours.outline, 1.0));
  painter.setBrush(colours.fill);
  painter.drawEllipse(circle);
  if (option.state & QStyle::State_On) {
    // For a circle 17 wide the dot is 6.8 across. A pen would add its own width around it, hence
    // NoPen.
    const double dot = circle.width() * 0.4;
    painter.setPen(Qt::NoPen);
    painter.setBrush(colours.mark);
    painter.drawEllipse(QRectF(circle.center().x() - dot / 2, circle.center().y() - dot / 2, dot, dot));
  }
}

}  // namespace

// QProxyStyle takes ownership of the Fusion style created here.
ThemeStyle::ThemeStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

void ThemeStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                               const QWidget* widget) const {
  if (option != nullptr && painter != nullptr &&
      (element == PE_IndicatorCheckBox || element == PE_IndicatorRadioButton)) {
    // The caller goes on using this painter, so antialiasing, pen and brush must not leak out.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    if (element == PE_IndicatorCheckBox) {
      draw_check_box(*option, *painter);
    } else {
      draw_radio_button(*option, *painter);
    }
    painter->restore();
    return;
  }
  QProxyStyle::drawPrimitive(element, option, painter, widget);
}

}  // namespace standalone_app::detail
