// fornyer35: the VELKOR updater.
//
//   fornyer35 [/DB:<database file> | -DB:<database file>]     the window (or the console when no
//                                                              display is set or it cannot be
//                                                              opened)
//   fornyer35 --console [...]                                  the console front
//   fornyer35 --screenshot FILE.png [...]                      renders the window to a PNG file
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/console/console_front.h"
#include "app/database_steps.h"
#include "app/gui/main_window.h"
#include "app/platform/linux_platform.h"

namespace {

// Decides from the environment alone whether a window can be expected. An explicit Qt platform
// plugin decides first: names starting with "offscreen" or "minimal" (matched by rfind at position
// 0) count as no display. Otherwise DISPLAY or WAYLAND_DISPLAY must be non-empty.
bool DisplayAvailable() {
  const char* qpa = std::getenv("QT_QPA_PLATFORM");
  if (qpa && *qpa) {
    std::string platform(qpa);
    return platform.rfind("offscreen", 0) != 0 && platform.rfind("minimal", 0) != 0;
  }
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (display && *display) || (wayland && *wayland);
}

}  // namespace

int main(int argc, char** argv) {
  bool console = false;
  std::string screenshot;
  std::vector<std::string> arguments;
  // Only "--console" and "--screenshot FILE" are consumed; everything else, including a final
  // "--screenshot" with no file after it, is kept as the platform's arguments.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--console") {
      console = true;
    } else if (arg == "--screenshot" && i + 1 < argc) {
      screenshot = argv[++i];
    } else {
      arguments.push_back(arg);
    }
  }

  updater::LinuxPlatformOptions options = updater::LinuxPlatformOptions::FromEnvironment();
  options.arguments = arguments;
  updater::LinuxPlatform platform(options);
  updater::UnavailableDatabaseSteps database;

  try {
    if (!screenshot.empty()) {
      return updater::RunScreenshot(argc, argv, &platform, &database, screenshot);
    }
    // The fork-based probe runs only when a display looks available and the console was not asked
    // for; a failed probe switches to the console rather than letting Qt end the process.
    if (!console && DisplayAvailable() && !updater::WindowSystemAvailable(argc, argv)) {
      std::cerr << "fornyer35: the display cannot be opened; running on the console\n";
      console = true;
    }
    // DisplayAvailable is asked again so that a missing display also leads to the console.
    if (console || !DisplayAvailable()) {
      return updater::RunConsole(&platform, &database, &std::cout);
    }
    return updater::RunGui(argc, argv, &platform, &database);
  } catch (const std::exception& e) {
    std::cerr << "fornyer35: " << e.what() << "\n";
    return 1;
  }
}
