// The process record while another module of the process is still filling
// it in: marked, its completion value not yet stored. Such a record is
// waited for (briefly) and shared, not replaced by a record of this module's
// own, which would leave the two modules reading different folders.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "foundation/VnClock.h"
#include "player/ProcessRecord.h"

namespace
{
// A block of the record's size under a name of this test.
class PlantedBlock
{
public:
    explicit PlantedBlock(const std::wstring& name)
    {
        mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, ProcessRecord::kSize,
                                      name.c_str());
        if (mapping_ != nullptr)
            view_ = static_cast<ProcessRecord*>(MapViewOfFile(mapping_, FILE_MAP_WRITE, 0, 0, ProcessRecord::kSize));
    }
    ~PlantedBlock()
    {
        if (view_ != nullptr)
            UnmapViewOfFile(view_);
        if (mapping_ != nullptr)
            CloseHandle(mapping_);
    }
    PlantedBlock(const PlantedBlock&) = delete;
    PlantedBlock& operator=(const PlantedBlock&) = delete;

    ProcessRecord* Record() const { return view_; }

private:
    HANDLE mapping_ = nullptr;
    ProcessRecord* view_ = nullptr;
};

constexpr wchar_t kOtherModulesFolder[] = L"C:\\Other Module\\";
} // namespace

TEST(ProcessRecordEdges, ARecordBeingFilledInIsWaitedForAndShared)
{
    struct Case
    {
        const char* what;
        DWORD finishAfterMs; // when the other module stores its completion value
        bool shared;
    };
    const Case cases[] = {
        {"finished a moment later", 3, true},
        {"finished just within the wait", static_cast<DWORD>(ProcessRecordHolder::kFillWaitMs / 2), true},
        // Never finished: after the bounded wait the block is malformed.
        {"never finished", INFINITE, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::wstring name = L"Vantor Test Record Being Filled " + std::to_wstring(GetCurrentProcessId());
        PlantedBlock block(name);
        ProcessRecord* record = block.Record();
        ASSERT_NE(record, nullptr);
        // The other module's first steps: marked, some fields, no completion yet.
        record->initialised = 1;
        const size_t folderUnits = std::wcslen(kOtherModulesFolder);
        std::memcpy(record->installFolder, kOtherModulesFolder, folderUnits * sizeof(wchar_t));
        record->completion = 0;

        ProcessRecordHolder holder{VnString(name.c_str())};
        std::atomic<bool> finished{false};
        std::thread otherModule;
        if (c.finishAfterMs != INFINITE)
        {
            otherModule = std::thread([&, record] {
                Sleep(c.finishAfterMs);
                record->fixedValue = ProcessRecord::kFixedValue;
                record->unsetValue1 = ProcessRecord::kUnsetValue;
                record->unsetValue2 = ProcessRecord::kUnsetValue;
                InterlockedExchange(&record->completion, ProcessRecord::kCompletionValue);
                finished.store(true);
            });
        }
        const int64_t began = GetTimeMilliseconds();
        const bool usable = holder.SharedBlockIsUsable();
        const int64_t tookMs = GetTimeMilliseconds() - began;
        if (otherModule.joinable())
            otherModule.join();

        EXPECT_EQ(usable, c.shared);
        // The wait is bounded: a few milliseconds, never a host's noticeable pause.
        EXPECT_LT(tookMs, 1000) << "the wait for the other module is not bounded";
        if (c.shared)
        {
            EXPECT_TRUE(finished.load());
            // The shared block is this module's record: one record for both.
            EXPECT_EQ(std::wstring(holder.GetInstallFolder().c_str()), kOtherModulesFolder);
            holder.SetInstallFolder(VnString(L"C:\\Shared"), false, false);
            EXPECT_EQ(std::wstring(record->installFolder), L"C:\\Shared\\") << "the holder writes its own copy";
        }
        else
        {
            EXPECT_GE(tookMs, ProcessRecordHolder::kFillWaitMs - 2) << "judged before the wait was over";
        }
    }
}
