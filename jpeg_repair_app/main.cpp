// Entry point of the desktop application. The program defines no options;
// the whole command line goes to Qt, which takes the options it knows.
#include <csignal>

#include "jpeg_repair_ui/jpeg_repair_panel.hpp"
#include "standalone_app_common/standalone_app.hpp"

namespace {
constexpr char APP_NAME[] = "Korvel JPEG Repair";
}  // namespace

int main(int argc, char** argv) {
  // A file size limit (ulimit -f) reached by one output fails that file's
  // write (EFBIG) instead of killing the application.
  std::signal(SIGXFSZ, SIG_IGN);
  standalone_app::run_standalone_app(argc, argv, QString::fromLatin1(APP_NAME),
                                     [] { return new JpegRepairPanel; });
}
