// Writes the presence sensors' template images into the directory given as the only argument.
#include <cstdio>
#include <fstream>
#include <string>

#include "scene/TargetPatterns.h"

// Asks the shared pattern list for each target, draws it and writes the raw bytes under its own
// file name. The directory must already exist, and files written before a failure stay there.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_templates <directory>\n");
        return 2;
    }
    for (const auto pattern : sim::scene::AllTargetPatterns()) {
        const auto pixels = sim::scene::DrawTarget(pattern);
        const std::string path = std::string(argv[1]) + "/" + sim::scene::FileNameOf(pattern);
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(pixels.data()),
                  static_cast<std::streamsize>(pixels.size()));
        // A failed open also leaves the stream in a failed state, so this one test covers both
        // opening and writing.
        if (!out) {
            std::fprintf(stderr, "make_templates: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
