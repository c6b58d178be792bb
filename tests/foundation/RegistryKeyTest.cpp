// The registry key reader on a scratch key under HKEY_CURRENT_USER.
#include <windows.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "foundation/VnRegistryKey.h"
#include "tests/foundation/StringLeakCheck.h"

namespace
{
// Every run works in its own subkey below this parent, so TearDown removes the parent only when
// the last of them is gone.
const std::wstring kScratchParent = L"Software\\VantorTest";

class RegistryKeyTest : public StringLeakCheck
{
protected:
    void SetUp() override
    {
        // The base runs first here and last in TearDown, so its count of live string buffers
        // brackets everything the test does.
        StringLeakCheck::SetUp();
        // The process id keeps parallel runs apart: process 4120 uses RegistryKeyTest-4120. Tests
        // of one process share the path, which is why each TearDown has to delete the whole key.
        path_ = kScratchParent + L"\\RegistryKeyTest-" + std::to_wstring(GetCurrentProcessId());
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &scratch_,
                                  nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override
    {
        // TearDown also runs when the assertion in SetUp failed, and then scratch_ is still null.
        if (scratch_ != nullptr)
            RegCloseKey(scratch_);
        // A tree delete is needed because RegDeleteKeyW refuses a key that still has subkeys, and
        // the enumeration test creates three.
        RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
        // Fails while other runs still have their own scratch keys there.
        RegDeleteKeyW(HKEY_CURRENT_USER, kScratchParent.c_str());
        StringLeakCheck::TearDown();
    }

    // The size is in bytes and goes to the registry as given, so a test can store text that is cut
    // short or lacks its terminator.
    void Write(const wchar_t* name, DWORD type, const void* data, DWORD size)
    {
        ASSERT_EQ(RegSetValueExW(scratch_, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    }
    void WriteText(const wchar_t* name, DWORD type, const std::wstring& text)
    {
        // The terminator is stored as well: L"" takes 2 bytes and the 3000 character text 6002.
        Write(name, type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
    void WriteDword(const wchar_t* name, DWORD value) { Write(name, REG_DWORD, &value, sizeof(value)); }

    std::wstring path_;
    HKEY scratch_ = nullptr;
};
} // namespace

TEST_F(RegistryKeyTest, ValuesReadAsText)
{
    const std::wstring longText(3000, L'x');
    WriteText(L"text", REG_SZ, L"C:\\Program Files\\Calyx");
    WriteText(L"expand", REG_EXPAND_SZ, L"%TEMP%\\calyx");
    WriteText(L"empty", REG_SZ, L"");
    WriteText(L"long", REG_SZ, longText);
    WriteText(nullptr, REG_SZ, L"default installation");
    // Six bytes are exactly three characters, so no terminator is stored; the reader has to supply
    // the end of the text itself.
    Write(L"unterminated", REG_SZ, L"abc", 6);
    // An odd byte count: the last character has only its low byte stored.
    Write(L"odd", REG_SZ, L"abcd", 7);
    // Twelve bytes hold a, b, zero, c, d and the terminator. The text read back ends at the first
    // zero, with length 2.
    Write(L"embedded zero", REG_SZ, L"ab\0cd", 12);
    Write(L"no data", REG_SZ, nullptr, 0);
    WriteDword(L"dword", 42);
    WriteDword(L"dword zero", 0);
    // Read back as 4294967295 and not as -1: the number is formatted unsigned.
    WriteDword(L"dword max", 0xFFFFFFFFu);
    const unsigned char bytes[] = {1, 2, 3, 4};
    Write(L"binary", REG_BINARY, bytes, sizeof(bytes));
    const ULONGLONG qword = 42;
    Write(L"qword", REG_QWORD, &qword, sizeof(qword));

    struct Case
    {
        const wchar_t* name;
        std::wstring expected;
    };
    // Binary and 64-bit values read as empty text, just like an empty value or a name that does
    // not exist, so a caller cannot tell these apart by the result.
    const Case cases[] = {
        {L"text", L"C:\\Program Files\\Calyx"},
        {L"expand", L"%TEMP%\\calyx"}, // references are not expanded
        {L"empty", L""},
        {L"long", longText},
        {nullptr, L"default installation"},
        {L"unterminated", L"abc"},
        {L"odd", L"abcd"},
        {L"embedded zero", L"ab"},
        {L"no data", L""},
        {L"dword", L"42"},
        {L"dword zero", L"0"},
        {L"dword max", L"4294967295"},
        {L"binary", L""},
        {L"qword", L""},
        {L"missing", L""},
    };
    VnRegistryKey key;
    ASSERT_TRUE(key.Open(HKEY_CURRENT_USER, path_.c_str()));
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name != nullptr ? c.name : L"(default)");
        const VnString value = key.ReadRegistryValue(c.name);
        EXPECT_EQ(std::wstring(value.c_str()), c.expected);
        // The comparison above stops at the first zero character. A value that still carried all
        // of "ab", zero, "cd" would pass it, but would report length 5 here instead of 2.
        EXPECT_EQ(value.GetLength(), static_cast<int>(c.expected.size()));
    }
}

TEST_F(RegistryKeyTest, WithoutAKeyNothingIsRead)
{
    WriteText(L"text", REG_SZ, L"unreachable");
    VnRegistryKey key;
    EXPECT_TRUE(key.ReadRegistryValue(L"text").IsEmpty());
    // Starts with text so that the check below proves that a failed call clears the name, even on
    // a key that was never opened.
    VnString name(L"stale");
    EXPECT_FALSE(key.EnumSubkey(0, name));
    EXPECT_TRUE(name.IsEmpty());

    // A failed Open leaves the reader closed but usable: the same object opens the existing key
    // next.
    EXPECT_FALSE(key.Open(HKEY_CURRENT_USER, (path_ + L"\\missing").c_str()));
    EXPECT_FALSE(key.IsOpen());
    ASSERT_TRUE(key.Open(HKEY_CURRENT_USER, path_.c_str()));
    EXPECT_EQ(std::wstring(key.ReadRegistryValue(L"text").c_str()), L"unreachable");
    key.Close();
    EXPECT_FALSE(key.IsOpen());
    EXPECT_TRUE(key.ReadRegistryValue(L"text").IsEmpty());
}

TEST_F(RegistryKeyTest, SubkeysAreEnumeratedUntilTheLastOne)
{
    // The longest name a key may have (255 characters) is enumerated too.
    const std::wstring longest(255, L'k');
    const std::vector<std::wstring> names = {L"Alpha", L"beta", longest};
    for (const std::wstring& name : names)
    {
        HKEY subkey = nullptr;
        ASSERT_EQ(RegCreateKeyExW(scratch_, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &subkey, nullptr),
                  ERROR_SUCCESS)
            << name.size();
        // The subkey stays in the registry after its handle is closed; only the name matters here.
        RegCloseKey(subkey);
    }

    VnRegistryKey key;
    ASSERT_TRUE(key.Open(HKEY_CURRENT_USER, path_.c_str()));
    // A set, because the registry promises no order of subkeys. Together with the index it also
    // rules out duplicates: a name reported twice would give index 4 with only three names in the
    // set.
    std::set<std::wstring> found;
    VnString name;
    int index = 0;
    for (; key.EnumSubkey(index, name); ++index)
        found.insert(name.c_str());
    EXPECT_EQ(index, 3);
    EXPECT_EQ(found, std::set<std::wstring>(names.begin(), names.end()));
    // The failed call leaves the name empty.
    EXPECT_TRUE(name.IsEmpty());
}
