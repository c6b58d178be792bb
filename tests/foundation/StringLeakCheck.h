#pragma once
// Fixture base of the string and container suites: every string buffer a test
// makes must be given back to the manager by the end of the test.
#include <gtest/gtest.h>

#include "foundation/VnStringManager.h"

class StringLeakCheck : public ::testing::Test
{
protected:
    void SetUp() override { m_liveAtStart = GetStringManager()->GetLiveBufferCount(); }
    void TearDown() override
    {
        EXPECT_EQ(GetStringManager()->GetLiveBufferCount(), m_liveAtStart) << "string buffers not given back";
    }

private:
    long m_liveAtStart = 0;
};
