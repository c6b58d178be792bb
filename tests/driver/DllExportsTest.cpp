// The built DLL as a host and regsvr32 see it: loaded from the build folder,
// reached only through its exports.
#include "driver/AsioTypes.h"
#include "driver/DriverIdentity.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace
{
using GetClassObjectProc = HRESULT(__stdcall*)(REFCLSID, REFIID, void**);
using PlainExportProc = HRESULT(__stdcall*)();

std::wstring ModuleFolder()
{
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    return folder.substr(0, folder.find_last_of(L'\\') + 1);
}

// The driver DLL, loaded for one test and freed afterwards.
class DriverDll : public testing::Test
{
protected:
    // A failed ASSERT here only leaves this function. GoogleTest then skips the test body but
    // still runs TearDown, which is why the handle and the export pointers start as null.
    void SetUp() override
    {
        m_path = ModuleFolder() + kDriverFileName;
        m_module = LoadLibraryW(m_path.c_str());
        ASSERT_NE(m_module, nullptr) << "error " << GetLastError();
        // The detour through void* converts FARPROC to an unrelated function type without a
        // compiler warning about mismatched signatures.
        m_getClassObject = reinterpret_cast<GetClassObjectProc>(
            reinterpret_cast<void*>(GetProcAddress(m_module, "DllGetClassObject")));
        m_canUnloadNow = Export("DllCanUnloadNow");
        m_register = Export("DllRegisterServer");
        m_unregister = Export("DllUnregisterServer");
        ASSERT_NE(m_getClassObject, nullptr);
        ASSERT_NE(m_canUnloadNow, nullptr);
        ASSERT_NE(m_register, nullptr);
        ASSERT_NE(m_unregister, nullptr);
    }
    // The reference check has to come before FreeLibrary, since m_canUnloadNow points into the
    // DLL. Both null checks cover a SetUp that stopped early.
    void TearDown() override
    {
        if (m_module != nullptr)
        {
            if (m_canUnloadNow != nullptr)
            {
                EXPECT_EQ(m_canUnloadNow(), S_OK) << "a test left a reference behind";
            }
            FreeLibrary(m_module);
        }
    }

    // Serves the exports that take no arguments and return an HRESULT. A missing export gives
    // null, which SetUp turns into a failure.
    PlainExportProc Export(const char* name)
    {
        return reinterpret_cast<PlainExportProc>(
            reinterpret_cast<void*>(GetProcAddress(m_module, name)));
    }

    // Kept after loading because ExpectRegistered compares it with the server path that
    // registration wrote.
    std::wstring m_path;
    HMODULE m_module = nullptr;
    GetClassObjectProc m_getClassObject = nullptr;
    PlainExportProc m_canUnloadNow = nullptr;
    PlainExportProc m_register = nullptr;
    PlainExportProc m_unregister = nullptr;
};

TEST_F(DriverDll, ExportsCreateTheDriverTheWayHostsDo)
{
    EXPECT_EQ(m_canUnloadNow(), S_OK);
    void* object = nullptr;
    ASSERT_EQ(m_getClassObject(kDriverClassId, IID_IClassFactory, &object), S_OK);
    auto* factory = static_cast<IClassFactory*>(object);
    EXPECT_EQ(m_canUnloadNow(), S_FALSE) << "a factory reference is held";

    void* driverObject = nullptr;
    // The driver object is handed out under its own class id used as interface id, the ASIO
    // convention, and a request for plain IUnknown is refused.
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, &driverObject), E_NOINTERFACE);
    ASSERT_EQ(factory->CreateInstance(nullptr, kDriverClassId, &driverObject), S_OK);
    // Released before the next check, so that S_FALSE can come only from the living driver object
    // and no longer from the factory.
    factory->Release();
    EXPECT_EQ(m_canUnloadNow(), S_FALSE) << "a driver object is alive";

    auto* asio = static_cast<IASIO*>(driverObject);
    char name[kAsioDriverNameBytes] = {};
    asio->getDriverName(name);
    EXPECT_STREQ(name, "Vantor Calyx 32");
    EXPECT_EQ(asio->canSampleRate(std::numeric_limits<double>::quiet_NaN()), ASE_NoClock);
    // Release returns the remaining count; 0 means the object is gone, and the module must then
    // report that it can unload.
    EXPECT_EQ(asio->Release(), 0u);
    EXPECT_EQ(m_canUnloadNow(), S_OK);
}

// The interface id decides the outcome and the class id does not: an arbitrary GUID with
// IID_IClassFactory succeeds, while the right class id with IID_IUnknown is refused.
TEST_F(DriverDll, GetClassObjectRules)
{
    const GUID arbitrary = {0xDEADBEEF, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    // Starts as a non-null value, so the null found afterwards proves that the refused call
    // cleared it.
    void* object = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(m_getClassObject(kDriverClassId, IID_IUnknown, &object), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(m_getClassObject(kDriverClassId, IID_IClassFactory, nullptr), E_POINTER);
    EXPECT_EQ(m_canUnloadNow(), S_OK);

    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(m_getClassObject(arbitrary, IID_IClassFactory, &first), S_OK);
    ASSERT_EQ(m_getClassObject(kDriverClassId, IID_IClassFactory, &second), S_OK);
    // Both calls return the same object but each adds a reference, so two Release calls are needed
    // below.
    EXPECT_EQ(first, second) << "one factory";
    auto* factory = static_cast<IClassFactory*>(first);
    // The lock is accepted but not counted. After the first Release one reference remains and
    // gives S_FALSE; after the second the answer is S_OK although the lock was never undone.
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    factory->Release();
    EXPECT_EQ(m_canUnloadNow(), S_FALSE);
    factory->Release();
    EXPECT_EQ(m_canUnloadNow(), S_OK) << "LockServer holds nothing";
}

// Registry helpers for the registration tests.
struct TextValue
{
    LONG status = ERROR_FILE_NOT_FOUND;
    DWORD type = 0;
    // The size as the registry reports it, which includes the terminating zero if one was stored.
    DWORD bytes = 0;
    std::wstring text;
};

// A null name reads the key's default value. The status comes from opening the key or, once that
// succeeds, from the query, so a missing key and a missing value both show up as an error there.
TextValue ReadText(HKEY root, const std::wstring& path, const wchar_t* name)
{
    TextValue value;
    HKEY key = nullptr;
    value.status = RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key);
    if (value.status != ERROR_SUCCESS)
        return value;
    wchar_t buffer[4096] = {};
    // One character of the zeroed buffer is held back, leaving 8190 of 8192 bytes, so the text
    // ends in a zero even if the stored value does not. A longer value yields ERROR_MORE_DATA as
    // the status.
    DWORD bytes = sizeof(buffer) - sizeof(wchar_t);
    value.status = RegQueryValueExW(key, name, nullptr, &value.type,
                                    reinterpret_cast<BYTE*>(buffer), &bytes);
    RegCloseKey(key);
    value.bytes = bytes;
    value.text = buffer;
    return value;
}

// Any failure to open counts as absent, including denied access.
bool KeyExists(HKEY root, const std::wstring& path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// Used below HKEY_CLASSES_ROOT, while the ASIO keys belong below HKEY_LOCAL_MACHINE. It must stay
// ahead of kServerKey, which is built from it during initialization in order of definition.
const std::wstring kClassKey = std::wstring(L"CLSID\\") + kDriverClassIdText;
const std::wstring kServerKey = kClassKey + L"\\InprocServer32";
const std::wstring kAsioDriverKey = L"SOFTWARE\\ASIO\\Vantor Calyx 32";
// Differs from kAsioDriverKey only in the last two digits, 23 against 32. Registering must delete
// this key.
const std::wstring kOldDriverKey = L"SOFTWARE\\ASIO\\Vantor Calyx 23";

// Leaves the registry without this driver's entries, before and after.
class Registration : public DriverDll
{
protected:
    // Clears entries left by an earlier run. The base class may have failed before m_unregister
    // was looked up, hence the check. Changing HKEY_LOCAL_MACHINE normally needs an elevated
    // process.
    void SetUp() override
    {
        DriverDll::SetUp();
        if (!HasFatalFailure())
            m_unregister();
    }
    // Unregistering has to precede the base TearDown, which frees the DLL that m_unregister points
    // into.
    void TearDown() override
    {
        if (m_unregister != nullptr)
            m_unregister();
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClassKey));
        EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kAsioDriverKey));
        DriverDll::TearDown();
    }

    // The ASSERT in the loop leaves only this helper at the first missing value; the calling test
    // goes on.
    void ExpectRegistered()
    {
        struct Case
        {
            HKEY root;
            std::wstring key;
            const wchar_t* value;
            std::wstring expected;
        };
        const Case cases[] = {
            {HKEY_CLASSES_ROOT, kClassKey, nullptr, L"Vantor Calyx 32"},
            {HKEY_CLASSES_ROOT, kServerKey, nullptr, m_path},
            {HKEY_CLASSES_ROOT, kServerKey, L"ThreadingModel", L"Both"},
            {HKEY_LOCAL_MACHINE, kAsioDriverKey, L"CLSID", kDriverClassIdText},
            {HKEY_LOCAL_MACHINE, kAsioDriverKey, L"Description", L"Vantor Calyx 32"},
        };
        for (const Case& c : cases)
        {
            const TextValue value = ReadText(c.root, c.key, c.value);
            const std::string where = std::string(c.key.begin(), c.key.end()) + " / "
                                      + (c.value ? std::string(c.value, c.value + wcslen(c.value))
                                                 : std::string("(default)"));
            ASSERT_EQ(value.status, ERROR_SUCCESS) << where;
            EXPECT_EQ(value.type, static_cast<DWORD>(REG_SZ)) << where;
            // Case is ignored because Windows paths and the hex digits of a GUID mean the same in
            // either case. The size check then counts the terminator: "Both" must take (4 + 1) * 2
            // = 10 bytes.
            EXPECT_TRUE(_wcsicmp(value.text.c_str(), c.expected.c_str()) == 0) << where;
            EXPECT_EQ(value.bytes, (c.expected.size() + 1) * sizeof(wchar_t))
                << where << ": the byte count includes the terminating zero";
        }
    }
};

TEST_F(Registration, RegisterWritesTheEntriesHostsFollow)
{
    EXPECT_EQ(m_register(), S_OK);
    ExpectRegistered();
    // The registry leads from the ASIO key through CLSID to this very file.
    const TextValue classText = ReadText(HKEY_LOCAL_MACHINE, kAsioDriverKey, L"CLSID");
    // Parsing goes further than the text comparison in ExpectRegistered: it shows that COM can
    // read the stored text as the class id the factory expects.
    CLSID classId = {};
    ASSERT_EQ(CLSIDFromString(classText.text.c_str(), &classId), NOERROR);
    EXPECT_TRUE(IsEqualCLSID(classId, kDriverClassId));
}

TEST_F(Registration, RegisteringTwiceLeavesOneSetOfEntries)
{
    EXPECT_EQ(m_register(), S_OK);
    EXPECT_EQ(m_register(), S_OK);
    ExpectRegistered();
    HKEY asio = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ASIO", 0, KEY_READ, &asio),
              ERROR_SUCCESS);
    int ours = 0;
    wchar_t name[256];
    // Enumeration stops at the first result other than success, normally ERROR_NO_MORE_ITEMS. Key
    // names have at most 255 characters, so 256 leaves room for the terminator.
    for (DWORD i = 0; RegEnumKeyW(asio, i, name, 256) == ERROR_SUCCESS; ++i)
        ours += _wcsicmp(name, L"Vantor Calyx 32") == 0;
    RegCloseKey(asio);
    EXPECT_EQ(ours, 1);
}

TEST_F(Registration, RegisterRemovesThePreviousGenerationWithItsSubkeys)
{
    HKEY key = nullptr;
    // One call creates the old key and both levels below it. Removing it therefore takes a
    // recursive delete, as RegDeleteKey refuses a key that still has subkeys.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (kOldDriverKey + L"\\Nested\\Deeper").c_str(), 0,
                              nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(m_register(), S_OK);
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kOldDriverKey));
    ExpectRegistered();
}

struct ProgramRun
{
    // Stays at this value if the pipe or the process could not be created, so a program that never
    // ran does not look like exit code 0.
    DWORD exitCode = static_cast<DWORD>(-1);
    std::string output;
};

// Runs a program of this build with `arguments`, collecting its standard
// output; the program is ended if it has not finished within 30 seconds.
ProgramRun RunProgram(const std::wstring& program, const std::wstring& arguments)
{
    ProgramRun run;
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0))
        return run;
    // The pipe was created with both ends inheritable. Only the write end is meant for the child,
    // so the read end is taken back here.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    // Error output shares the pipe, so messages from both streams end up in run.output.
    startup.hStdError = writeEnd;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    // CreateProcessW may write into the command line, so it needs this modifiable string. The
    // quotes keep a program path with spaces together as the first argument.
    std::wstring commandLine = L"\"" + program + L"\" " + arguments;
    PROCESS_INFORMATION process = {};
    const BOOL started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                        0, nullptr, nullptr, &startup, &process);
    // The child has its own copy of the write end by now. If this one stayed open, ReadFile would
    // never report the end of the output.
    CloseHandle(writeEnd);
    if (started)
    {
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(readEnd, buffer, sizeof(buffer), &got, nullptr) && got > 0)
            run.output.append(buffer, got);
        if (WaitForSingleObject(process.hProcess, 30000) != WAIT_OBJECT_0)
        {
            TerminateProcess(process.hProcess, 1);
            WaitForSingleObject(process.hProcess, 5000);
        }
        GetExitCodeProcess(process.hProcess, &run.exitCode);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(readEnd);
    return run;
}

TEST_F(Registration, HostToolFindsTheRegisteredDriverAndPrintsItsAnswers)
{
    ASSERT_EQ(m_register(), S_OK);
    const std::wstring host = ModuleFolder() + L"asiohost.exe";
    const ProgramRun run = RunProgram(host, L"--driver \"Vantor Calyx 32\"");
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    // Each text is searched for on its own, so their order is not checked, but blanks inside a
    // text must match exactly.
    for (const char* expected :
         {"Vantor Calyx 32                  {7D2A4C61-93E8-4B05-A1F7-6E0B5C8D2913}",
          "init: ASIOTrue", "driver name: \"Vantor Calyx 32\"",
          "channels: 0 in, 16 out (ASE_OK)", "latencies: 512 in, 1024 out frames (ASE_OK)",
          "buffer size: min 64, max 8192, preferred 512, granularity 0 (ASE_OK)",
          "sample rate: 44100.00 Hz (ASE_OK)", "[0] \"Internal\" current",
          "output channel  1: \"Channel \" active", "output channel 15: \"Channel \" inactive",
          "nan ASE_NoClock"})
        EXPECT_NE(run.output.find(expected), std::string::npos) << expected << "\n" << run.output;

    // An unknown name must give exit code 3 and still print the list of registered drivers.
    const ProgramRun missing = RunProgram(host, L"--driver \"No Such Driver\"");
    EXPECT_EQ(missing.exitCode, 3u) << missing.output;
    EXPECT_NE(missing.output.find("Vantor Calyx 32"), std::string::npos) << "still listed";
}

TEST_F(Registration, UnregisterRemovesEverythingAndIsHarmlessTwice)
{
    EXPECT_EQ(m_register(), S_OK);
    EXPECT_EQ(m_unregister(), S_OK);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kServerKey));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClassKey));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kAsioDriverKey));
    // The ASIO key is shared with the drivers of other vendors, so it has to survive.
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ASIO")) << "only our subkey goes";
    // Nothing is left to remove, yet the call succeeds. The fixture relies on this, as it
    // unregisters before and after each test whatever the registry holds.
    EXPECT_EQ(m_unregister(), S_OK);
}
} // namespace
