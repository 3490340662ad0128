// readertool: the reader library on a simulated bench, from the command line.
#include <cstdlib>
#include <iostream>
#include <optional>

#include "ReaderTool.h"
#include "output/RunFolder.h"
#include "output/StandardStreams.h"

// Every command runs on a simulated bench, whose machine's registry is not the user's: it stays
// in memory unless the user names a store. Set before the components' own registrations run,
// the first of which reads the registry (the updater moves its older records).
__attribute__((constructor(101))) static void keepTheBenchsRegistryInMemory() {
    setenv("PELLAW_REGISTRY_STORE", "", 0);
}

int main(int argc, char** argv) {
    tools::output::openClosedStandardStreams();
    const std::vector<std::string> args(argv + 1, argv + argc);
    // The simulated world a command makes (the demo's RFID reader) keeps its files in a folder
    // that goes with the run however it ends; made before the bench starts any thread.
    std::optional<tools::output::RunFolder> runFolder;
    if (readertool::makesWorld(args)) {
        runFolder.emplace("readertool");
        if (!runFolder->ready()) {
            std::cerr << "readertool: " << runFolder->in()
                      << ": the temporary folder (TMPDIR) cannot be used (" << runFolder->reason()
                      << ")\n";
            return 1;
        }
    }
    return readertool::run(args, std::cout, std::cerr);
}
