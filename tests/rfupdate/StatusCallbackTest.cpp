// The host status callback.
#include <gtest/gtest.h>
#include <rfupdate/StatusCallback.h>

#include "StatusRecorder.h"

namespace {

TEST(StatusCallbackTest, NullSwitchesReportingOffAndAFunctionSwitchesItOnAgain) {
    testsupport::StatusRecorder recorder;
    int sender = 0;
    rfupdate::reportStatus(&sender, 2, "copying file via DFU");
    // The null result is part of the check; the report on the next line must then reach nobody,
    // leaving one entry.
    EXPECT_EQ(rfupdate::SetStatusCallback(nullptr), nullptr);
    rfupdate::reportStatus(&sender, 4, "wrong update mode");
    ASSERT_EQ(recorder.reports.size(), 1u);
    EXPECT_EQ(recorder.reports[0].sender, &sender);
    EXPECT_EQ(recorder.reports[0].code, 2);
    EXPECT_EQ(recorder.reports[0].text, "copying file via DFU");

    // Constructing a second recorder installs the callback again while the first still exists, so
    // the new report lands here.
    testsupport::StatusRecorder again;
    rfupdate::reportStatus(&sender, 3, "");
    ASSERT_EQ(again.reports.size(), 1u);
    EXPECT_EQ(again.reports[0].code, 3);
}

}  // namespace
