#include <iostream>

#include "ImgTool.h"

int main(int argc, char** argv) {
    return imgtool::run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
