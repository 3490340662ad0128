// A second process for the registry store tests, loading the registry as a host loads a
// library (and unloading it, with "reload"). Prints what it found; exit 0 when it did.
//   probe LIB set PATH NAME TEXT      probe LIB get PATH NAME       probe LIB where
//   probe LIB set-many PATH PREFIX N  probe LIB count PATH          probe LIB reload PATH NAME TEXT
//   probe LIB delete-unseen PATH NAME TEXT [no-lock]: after this process read the store, another
//   one writes the value; this one then deletes PATH's tree (with the store's lock made
//   impossible to take first, when asked) and prints the code.
//   probe LIB set-within MS PATH NAME TEXT: set, waiting at most MS for the store's lock; prints
//   the code.   probe LIB deep N: creates a key N levels deep; prints the code.
//   probe LIB set-cut BYTES PATH NAME TEXT: set, with every file write of this process cut at
//   BYTES; prints the code.
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using SetFunction = long (*)(const char*, const char*, const char*);
using GetFunction = long (*)(const char*, const char*, char*, unsigned);
using CountFunction = long (*)(const char*);
using WhereFunction = void (*)(char*, unsigned);
using DeleteFunction = long (*)(const char*);
using LockWaitFunction = void (*)(unsigned);
using DeepFunction = long (*)(unsigned);

struct Probe {
    void* library = nullptr;
    SetFunction set = nullptr;
    GetFunction get = nullptr;
    CountFunction count = nullptr;
    WhereFunction where = nullptr;
    DeleteFunction deleteTree = nullptr;
    LockWaitFunction lockWait = nullptr;
    DeepFunction deep = nullptr;
};

Probe load(const char* path) {
    Probe p;
    p.library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (p.library == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        std::exit(3);
    }
    p.set = reinterpret_cast<SetFunction>(dlsym(p.library, "probeSet"));
    p.get = reinterpret_cast<GetFunction>(dlsym(p.library, "probeGet"));
    p.count = reinterpret_cast<CountFunction>(dlsym(p.library, "probeCount"));
    p.where = reinterpret_cast<WhereFunction>(dlsym(p.library, "probeWhere"));
    p.deleteTree = reinterpret_cast<DeleteFunction>(dlsym(p.library, "probeDeleteTree"));
    p.lockWait = reinterpret_cast<LockWaitFunction>(dlsym(p.library, "probeLockWait"));
    p.deep = reinterpret_cast<DeepFunction>(dlsym(p.library, "probeDeep"));
    return p;
}

// Whether the platform library is still mapped into this process.
bool platformMapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("libplatform") != std::string::npos)
            return true;
    return false;
}

// Runs this probe again in a new process; its exit code.
int runAgain(char** argv, std::initializer_list<const char*> args) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> all = {argv[0], argv[1]};
        for (const char* a : args)
            all.push_back(const_cast<char*>(a));
        all.push_back(nullptr);
        execv(argv[0], all.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int get(const Probe& p, const char* path, const char* name) {
    char text[256] = {};
    if (p.get(path, name, text, sizeof text - 1) != 0) {
        std::puts("missing");
        return 1;
    }
    std::puts(text);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    const std::string command = argv[2];
    Probe p = load(argv[1]);
    if (command == "set" && argc == 6)
        return p.set(argv[3], argv[4], argv[5]) == 0 ? 0 : 1;
    if (command == "get" && argc == 5)
        return get(p, argv[3], argv[4]);
    if (command == "set-within" && argc == 7) {
        p.lockWait(static_cast<unsigned>(std::atoi(argv[3])));
        std::printf("%ld\n", p.set(argv[4], argv[5], argv[6]));
        return 0;
    }
    if (command == "set-cut" && argc == 7) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{static_cast<rlim_t>(std::atol(argv[3])),
                           static_cast<rlim_t>(std::atol(argv[3]))};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 1;
        std::printf("%ld\n", p.set(argv[4], argv[5], argv[6]));
        return 0;
    }
    if (command == "deep" && argc == 4) {
        std::printf("%ld\n", p.deep(static_cast<unsigned>(std::atoi(argv[3]))));
        return 0;
    }
    if (command == "where") {
        char text[4096] = {};
        p.where(text, sizeof text);
        std::puts(text);
        return 0;
    }
    if (command == "count" && argc == 4) {
        std::printf("%ld\n", p.count(argv[3]));
        return 0;
    }
    if (command == "set-many" && argc == 6) {
        const int n = std::atoi(argv[5]);
        for (int i = 0; i < n; ++i) {
            const std::string name = std::string(argv[4]) + std::to_string(i);
            if (p.set(argv[3], name.c_str(), name.c_str()) != 0)
                return 1;
        }
        return 0;
    }
    if (command == "reload" && argc == 6) {
        if (p.set(argv[3], argv[4], argv[5]) != 0)
            return 1;
        dlclose(p.library);
        if (platformMapped()) {
            std::puts("the platform library stayed loaded");
            return 4;
        }
        p = load(argv[1]);
        return get(p, argv[3], argv[4]);
    }
    if (command == "set-after-removal" && argc == 6) {
        p.count("Software");  // the store is read now, before its folder goes
        char store[4096] = {};
        p.where(store, sizeof store);
        std::error_code error;
        std::filesystem::remove_all(std::filesystem::path(store).parent_path(), error);
        if (error)
            return 1;
        return p.set(argv[3], argv[4], argv[5]) == 0 ? 0 : 1;
    }
    if (command == "delete-unseen" && (argc == 6 || argc == 7)) {
        p.count("Software");  // the store is read now, before the other process writes
        if (runAgain(argv, {"set", argv[3], argv[4], argv[5]}) != 0)
            return 1;
        if (argc == 7) {
            char store[4096] = {};
            p.where(store, sizeof store);
            const std::string lock = std::string(store) + ".lock";
            if (::unlink(lock.c_str()) != 0 || ::mkdir(lock.c_str(), 0700) != 0)
                return 1;
        }
        std::printf("%ld\n", p.deleteTree(argv[3]));
        return 0;
    }
    return 2;
}
