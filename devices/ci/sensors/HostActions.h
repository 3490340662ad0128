// The two actions a kiosk reader's controller may ask of the host computer.
#pragma once

namespace ci {

// Runs the Wi-Fi restore batch file through the command interpreter of the system directory,
// with a fixed command line, and waits for it for at most a minute.
void RunRestoreWiFi();
// Enables the shutdown privilege, then asks the system to shut down in two seconds, closing
// applications without asking.
void ShutDownComputer();

}  // namespace ci
