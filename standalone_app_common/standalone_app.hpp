// Start-up of a desktop program: rendering environment defaults, the Qt
// application object, the dark navy theme, and a main window around a panel
// that a factory builds once the application object exists (Qt requires
// that of every widget).
#pragma once

#include <QString>

#include <functional>

class QApplication;
class QWidget;

namespace standalone_app {

inline constexpr char BG_WINDOW[] = "#0b1c33";
inline constexpr char BG_BASE[] = "#0e2340";
inline constexpr char BG_BUTTON[] = "#12294a";
inline constexpr char TEXT_COLOR[] = "#e8eaed";
inline constexpr char ACCENT[] = "#6a6ef6";

// Further colours, chosen for WCAG AA contrast on the navy backgrounds
// (4.5:1 for text, 3:1 for indicators and other controls' parts).
// The accent as a background under white text (the default button, the
// selection): 4.98:1 with white; #6a6ef6 gives only 4.06:1.
inline constexpr char ACCENT_STRONG[] = "#575bf5";
inline constexpr char ACCENT_STRONG_HOVER[] = "#4d52f4";
inline constexpr char ACCENT_STRONG_PRESSED[] = "#484df4";
// Placeholders and the text of disabled controls: 5.06:1 to 5.94:1 on the
// three backgrounds, visibly dimmer than TEXT_COLOR.
inline constexpr char TEXT_MUTED[] = "#8d99ad";
inline constexpr char LINK[] = "#8ab4f8";
inline constexpr char LINK_VISITED[] = "#c58af9";
// Outlines of check box and radio button indicators: normal, under the
// mouse or keyboard focus, and disabled.
inline constexpr char INDICATOR_OUTLINE[] = "#8796b5";
inline constexpr char INDICATOR_LIT[] = "#b4c0d8";
inline constexpr char INDICATOR_DISABLED[] = "#66779a";
// Scroll bar handles: 4.25:1 on their navy groove.
inline constexpr char SCROLL_HANDLE[] = "#6d7fa3";

// The build settings shown in the title and the About box. The website is
// an address without scheme; a scheme given anyway is dropped.
QString website();
QString whatsapp();

// What this build needs to run, for the About box: the system it was built
// for and, where Qt comes from the system, the Qt it was built against.
QString platform_requirement();

// Sets the environment defaults, creates the application with the command
// line, themes it, builds the panel and shows it in a main window of the
// given size. Ends the process with the event loop's exit code once the
// window has been closed and destroyed.
[[noreturn]] void run_standalone_app(int& argc, char** argv, const QString& app_name,
                                     const std::function<QWidget*()>& panel_factory,
                                     int width = 700, int height = 700);

namespace detail {

// Software rendering unless the user chose otherwise: each of QT_OPENGL,
// QT_QUICK_BACKEND and QT_ANGLE_PLATFORM that is not set becomes "software".
// Must run before the GUI toolkit initialises.
void set_environment_defaults();

// The folder of the running program's executable, whatever the current
// folder and however it was started (through PATH, a link, a relative
// path). Needs the application object.
QString program_folder();

// The palette for every colour group and the application-wide style sheet.
void apply_dark_theme(QApplication& app);

// The style sheet installed by apply_dark_theme.
QString dark_style_sheet();

}  // namespace detail
}  // namespace standalone_app
