// readertool: the reader library on a simulated bench, from the command line.
#include <iostream>

#include "ReaderTool.h"

int main(int argc, char** argv) {
    return readertool::run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
