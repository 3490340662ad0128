// Where the long passes over a frame look at the stop: a stop asked while a pass reads a row
// (the first read of that row's memory asks it) ends the pass before it reads rows much further
// on. Each row of the frame is a memory page of its own, so the kernel tells which rows are read.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "vidrasense/DocumentDetect.h"
#include "vidrasense/FrameFunctions.h"

namespace vidrasense::stoplooktest {
namespace {

// What the fault handler acts on; set while one GuardedImage lives.
std::uintptr_t g_pageBytes = 0;
std::atomic<std::uintptr_t> g_stopPage{0};
std::atomic<std::uintptr_t> g_pastPage{0};
std::atomic<bool>* g_keepGoing = nullptr;
std::atomic<bool> g_readPast{false};
struct sigaction g_previous {};

void onFault(int, siginfo_t* info, void*) {
    const auto page = reinterpret_cast<std::uintptr_t>(info->si_addr) & ~(g_pageBytes - 1);
    if (page != 0 && page == g_stopPage.load()) {
        g_keepGoing->store(false);
        g_stopPage = 0;
    } else if (page != 0 && page == g_pastPage.load()) {
        g_readPast = true;
        g_pastPage = 0;
    } else {
        // Not ours: the fault comes again, to the handler there was before.
        sigaction(SIGSEGV, &g_previous, nullptr);
        return;
    }
    mprotect(reinterpret_cast<void*>(page), g_pageBytes, PROT_READ | PROT_WRITE);
}

// An 8-bit image whose rows are a page each. guard(stopRow, pastRow): the first read of stopRow
// clears keepGoing, and readPast() tells whether pastRow was read.
class GuardedImage {
public:
    GuardedImage(int rows, std::atomic<bool>& keepGoing) : rows_(rows) {
        g_pageBytes = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        bytes_ = static_cast<std::size_t>(rows) * g_pageBytes;
        memory_ = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        g_keepGoing = &keepGoing;
        g_readPast = false;
        struct sigaction action {};
        action.sa_sigaction = onFault;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, &g_previous);
    }
    ~GuardedImage() {
        sigaction(SIGSEGV, &g_previous, nullptr);
        g_stopPage = 0;
        g_pastPage = 0;
        if (memory_ != MAP_FAILED)
            munmap(memory_, bytes_);
    }
    GuardedImage(const GuardedImage&) = delete;
    GuardedImage& operator=(const GuardedImage&) = delete;

    bool mapped() const { return memory_ != MAP_FAILED; }
    cv::Mat image() const {
        return cv::Mat(rows_, static_cast<int>(g_pageBytes), CV_8UC1, memory_);
    }
    void guard(int stopRow, int pastRow) {
        g_stopPage = rowPage(stopRow);
        g_pastPage = rowPage(pastRow);
        mprotect(reinterpret_cast<void*>(rowPage(stopRow)), g_pageBytes, PROT_NONE);
        mprotect(reinterpret_cast<void*>(rowPage(pastRow)), g_pageBytes, PROT_NONE);
    }
    bool readPast() const { return g_readPast.load(); }

private:
    std::uintptr_t rowPage(int row) const {
        return reinterpret_cast<std::uintptr_t>(memory_) +
               static_cast<std::uintptr_t>(row) * g_pageBytes;
    }

    int rows_;
    std::size_t bytes_ = 0;
    void* memory_ = MAP_FAILED;
};

// The pair's pass to quarter size reads four raw rows for each row it writes; a stop asked at
// raw row 400 ends it before raw row 800.
TEST(StopLookTest, QuarterPassOfARawPairEndsSoonAfterTheStop) {
    constexpr int kRawRows = 2048;
    std::atomic<bool> keepGoing{true};
    GuardedImage first(kRawRows, keepGoing);
    ASSERT_TRUE(first.mapped());
    first.image().setTo(120);
    const cv::Mat second(kRawRows, first.image().cols, CV_8UC1, cv::Scalar(30));
    cv::Mat quarter;
    cv::Mat difference;
    std::size_t above = 0;
    if (!quarterBayerPair(first.image(), 1, second, 1, quarter, difference, 20, above))
        GTEST_SKIP() << "no 256-bit vectors: the pair is halved the other way";
    first.guard(400, 800);
    EXPECT_FALSE(
        quarterBayerPair(first.image(), 1, second, 1, quarter, difference, 20, above, &keepGoing));
    EXPECT_FALSE(keepGoing.load()) << "the pass never read the row that asks the stop";
    EXPECT_FALSE(first.readPast()) << "the pass read on 400 raw rows past the stop";
}

// The tracing's copy of the mask looks at the stop between chunks of rows: a stop asked at row
// 100 ends it before row 400.
TEST(StopLookTest, TracingCopyEndsSoonAfterTheStop) {
    std::atomic<bool> keepGoing{true};
    GuardedImage mask(1024, keepGoing);
    ASSERT_TRUE(mask.mapped());
    mask.image().setTo(0);
    mask.image().rowRange(300, 700).colRange(500, 3000).setTo(255);
    mask.guard(100, 400);
    ContourTracer tracer;
    SearchBudget budget(0, &keepGoing);
    std::vector<std::vector<cv::Point>> contours;
    EXPECT_FALSE(tracer.trace(mask.image(), budget, contours));
    EXPECT_FALSE(keepGoing.load()) << "the tracing never read the row that asks the stop";
    EXPECT_FALSE(mask.readPast()) << "the tracing read on 300 rows past the stop";
}

}  // namespace
}  // namespace vidrasense::stoplooktest
