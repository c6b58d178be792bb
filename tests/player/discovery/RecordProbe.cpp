// Writes this process's record to the file named by its first argument, one
// "key=value" line per field (UTF-8). Tests run copies of it from scratch
// folders to see what a fresh process makes of its surroundings.
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "player/ProcessRecord.h"

namespace
{
std::string Utf8(const wchar_t* text)
{
    // A length of -1 makes the returned size include the terminating zero: L"ab" gives 3, empty
    // text gives 1 and a failed conversion gives 0. The last two both end as an empty string.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1)
        return {};
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    // The second call writes the terminator as well; it is cut off here so that no zero byte lands
    // inside an output line.
    out.resize(static_cast<size_t>(size - 1));
    return out;
}

// Conversion stops at the first zero unit, so whatever follows it in the fixed-size array is not
// reported.
std::string Field(const wchar_t (&text)[ProcessRecord::kTextUnits])
{
    return Utf8(text);
}

// N is deduced from the array, so reserved ranges of different lengths share this check.
template <size_t N>
bool Zero(const uint8_t (&bytes)[N])
{
    for (uint8_t b : bytes)
        if (b != 0)
            return false;
    return true;
}

// Every byte the record leaves unused is still zero.
bool ReservedAreZero(const ProcessRecord& r)
{
    // A reserved field added to the record is covered only once it is listed here.
    return r.reserved001 == 0 && Zero(r.reserved20A) && Zero(r.reserved414) &&
           Zero(r.reserved61E) && Zero(r.reserved828) && Zero(r.reservedA32) &&
           Zero(r.reservedA41) && r.reservedC54 == 0 && r.reservedC64 == 0;
}
} // namespace

int main()
{
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc < 2)
        return 2;
    // Copied before LocalFree, because the argument strings live in the same block as argv.
    const std::wstring target = argv[1];
    LocalFree(argv);

    ProcessRecordHolder& holder = GetProcessRecord();
    const ProcessRecord* record = holder.Record();
    if (!record)
        return 3;
    std::string text;
    text += "initialisedHere=" + std::to_string(holder.InitialisedHere() ? 1 : 0) + "\n";
    text += "initialised=" + std::to_string(record->initialised) + "\n";
    text += "executable=" + Field(record->executablePath) + "\n";
    text += "install=" + Field(record->installFolder) + "\n";
    text += "installCopy=" + Field(record->installFolderCopy) + "\n";
    text += "module=" + Field(record->moduleFolder) + "\n";
    text += "appData=" + Field(record->appDataFolder) + "\n";
    text += "portable=" + std::to_string(record->portable) + "\n";
    // Thread ids differ from run to run, so the comparison is written instead of the id itself.
    text += "mainThreadIsThis=" +
            std::to_string(record->mainThreadId == GetCurrentThreadId() ? 1 : 0) + "\n";
    text += "fixedValue=" + std::to_string(record->fixedValue) + "\n";
    text += "unset1=" + std::to_string(record->unsetValue1) + "\n";
    text += "unset2=" + std::to_string(record->unsetValue2) + "\n";
    text += "completion=" + std::to_string(record->completion) + "\n";
    text += "mainWindow=" + std::to_string(record->mainWindow) + "\n";
    text += "reservedZero=" + std::to_string(ReservedAreZero(*record) ? 1 : 0) + "\n";

    // CREATE_ALWAYS empties a file left by an earlier run, and share mode 0 keeps readers out
    // until the handle is closed.
    HANDLE file = CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 4;
    DWORD written = 0;
    const BOOL ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
    // A short write counts as a failure too. The exit codes tell the stages apart: 2 arguments, 3
    // no record, 4 file not opened, 5 not fully written.
    return ok && written == text.size() ? 0 : 5;
}
