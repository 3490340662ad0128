// readertool: the reader library on a simulated bench, from the command line.
#include <iostream>

#include "ReaderTool.h"
#include "output/RunFolder.h"

int main(int argc, char** argv) {
    // The simulated worlds a command makes (the demo's RFID reader) keep their files in a folder
    // that goes with the run however it ends; made before the bench starts any thread.
    const tools::output::RunFolder runFolder("readertool");
    return readertool::run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
