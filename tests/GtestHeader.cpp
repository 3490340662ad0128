// The program that precompiles GoogleTest's header for the test programs (PELLAW_TEST_PCH);
// it is built, never run.
#include <gtest/gtest.h>

int main() {
    return 0;
}
