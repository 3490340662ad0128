// The two actions a kiosk reader's controller may ask of the host computer.
#pragma once

namespace ci {

// Runs the Wi-Fi restore batch file through the system's command interpreter, with a fixed
// command line, and waits for it for at most a minute.
void RunRestoreWiFi();
// Asks the system to shut down in two seconds, closing applications without asking.
void ShutDownComputer();

}  // namespace ci
