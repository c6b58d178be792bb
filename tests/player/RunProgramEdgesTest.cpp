// Names the launcher refuses although they look like paths: each would make
// the system look for the program in a current folder. The refusal gives
// its reason (the path is not a full one), never "no error".
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "DiscoveryTestSupport.h"
#include "player/RunProgram.h"

using namespace player_test;

TEST(RunProgramEdges, PathsRelativeToACurrentFolderAreRefusedWithTheirReason)
{
    // The suite runs in the build's program folder, where the recorder lies:
    // each name below reaches it through the current folder of a drive.
    ScratchFolder scratch(L"run relative");
    const std::wstring record = scratch.Path() + L"record.txt";
    SetEnvironmentVariableW(L"VN_ARGS_RECORD", record.c_str());
    wchar_t current[MAX_PATH];
    const DWORD length = GetCurrentDirectoryW(MAX_PATH, current);
    ASSERT_GT(length, 3u);
    const std::wstring folder(current, length);
    ASSERT_NE(GetFileAttributesW((folder + L"\\test_args_recorder.exe").c_str()), INVALID_FILE_ATTRIBUTES);
    ASSERT_EQ(folder[1], L':');
    const std::wstring drive = folder.substr(0, 2);
    struct Case
    {
        const char* what;
        std::wstring path;
    };
    const Case cases[] = {
        // "Z:name.exe": the current folder of drive Z:, which is this one.
        {"drive-relative", drive + L"test_args_recorder.exe"},
        {"drive-relative with a folder", drive + L".\\test_args_recorder.exe"},
        // "\folder\name.exe": the root of the current drive.
        {"rooted without a drive", folder.substr(2) + L"\\test_args_recorder.exe"},
        {"relative to the current folder", L".\\test_args_recorder.exe"},
        {"a bare name", L"test_args_recorder.exe"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        unsigned long error = 0;
        EXPECT_FALSE(RunProgram(VnString(c.path.c_str()), nullptr, LaunchOptions::Default(), &error));
        EXPECT_EQ(error, static_cast<unsigned long>(ERROR_BAD_PATHNAME)) << "the refusal's reason";
    }
    Sleep(500);
    EXPECT_EQ(GetFileAttributesW(record.c_str()), INVALID_FILE_ATTRIBUTES) << "a program was started";
    SetEnvironmentVariableW(L"VN_ARGS_RECORD", nullptr);
}
