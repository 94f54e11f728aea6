// Entry point of the desktop application. The program defines no options;
// the whole command line goes to Qt, which takes the options it knows.
#include "jpeg_repair_ui/jpeg_repair_panel.hpp"
#include "standalone_app_common/standalone_app.hpp"

namespace {
constexpr char APP_NAME[] = "Korvel JPEG Repair";
}  // namespace

int main(int argc, char** argv) {
  standalone_app::run_standalone_app(argc, argv, QString::fromLatin1(APP_NAME),
                                     [] { return new JpegRepairPanel; });
}
