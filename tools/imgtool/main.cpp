/*
 * Hands the process's arguments and streams to run.
 */
#include <iostream>

#include "ImgTool.h"
#include "output/StandardStreams.h"

int main(int argc, char** argv) {
    // Precedes run because open takes the lowest free descriptor, even 2.
    tools::output::openClosedStandardStreams();
    return imgtool::run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
