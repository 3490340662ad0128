// The handle table.
#include <gtest/gtest.h>

#include <platform/win32.h>

namespace {

struct Probe : platform::handles::Object {
    explicit Probe(bool& destroyed) : destroyed_(destroyed) {}
    ~Probe() override { destroyed_ = true; }
    // Refers to a flag of the test, which must outlive the object.
    bool& destroyed_;
};

TEST(HandlesTest, CloseDestroysObjectAndRefusesSecondClose) {
    bool destroyed = false;
    HANDLE h = platform::handles::add(std::make_shared<Probe>(destroyed));
    ASSERT_NE(h, nullptr);
    EXPECT_NE(platform::handles::getAs<Probe>(h), nullptr);
    EXPECT_TRUE(CloseHandle(h));
    // The table held the last reference: the shared pointer was handed over and the getAs result
    // ended with its own statement.
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
