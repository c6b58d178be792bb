// The version resource of every shipped file, read back the way Windows'
// file properties read it: GetFileVersionInfoW and VerQueryValueW.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
std::wstring BinFolder()
{
    wchar_t path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    return folder.substr(0, folder.find_last_of(L'\\') + 1);
}

// One file's whole version block.
class VersionBlock
{
public:
    explicit VersionBlock(const std::wstring& path)
    {
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
        if (size == 0)
            return;
        data_.resize(size);
        if (!GetFileVersionInfoW(path.c_str(), 0, size, data_.data()))
            data_.clear();
    }

    bool IsPresent() const { return !data_.empty(); }

    const VS_FIXEDFILEINFO* Fixed() const
    {
        void* value = nullptr;
        UINT length = 0;
        if (!VerQueryValueW(data_.data(), L"\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO))
            return nullptr;
        return static_cast<const VS_FIXEDFILEINFO*>(value);
    }

    // A string of the first translation the block lists; "<missing>" when
    // the block has no such string.
    std::wstring Text(const wchar_t* name) const
    {
        struct Translation
        {
            WORD language;
            WORD codePage;
        };
        void* value = nullptr;
        UINT length = 0;
        if (!VerQueryValueW(data_.data(), L"\\VarFileInfo\\Translation", &value, &length) ||
            length < sizeof(Translation))
            return L"<missing>";
        const Translation* translation = static_cast<const Translation*>(value);
        wchar_t query[128] = {};
        wsprintfW(query, L"\\StringFileInfo\\%04x%04x\\%s", translation->language, translation->codePage, name);
        if (!VerQueryValueW(data_.data(), query, &value, &length) || length == 0)
            return L"<missing>";
        return std::wstring(static_cast<const wchar_t*>(value));
    }

private:
    std::vector<BYTE> data_;
};

struct ShippedFile
{
    const wchar_t* fileName;
    DWORD fileType;
};

constexpr ShippedFile kShippedFiles[] = {
    {VN_DRIVER_FILE_NAME, VFT_DLL},
    {L"asiohost.exe", VFT_APP},
    {L"Calyx 32.exe", VFT_APP},
    {L"VnTools.dll", VFT_DLL},
};

constexpr DWORD kExpectedMostSignificant = MAKELONG(VN_EXPECTED_MINOR, VN_EXPECTED_MAJOR);
constexpr DWORD kExpectedLeastSignificant = MAKELONG(VN_EXPECTED_TWEAK, VN_EXPECTED_PATCH);
} // namespace

TEST(VersionInfo, EveryShippedFileCarriesTheBuildsVersionAndNames)
{
    for (const ShippedFile& file : kShippedFiles)
    {
        SCOPED_TRACE(testing::Message() << "file: " << testing::PrintToString(std::wstring(file.fileName)));
        const VersionBlock block(BinFolder() + file.fileName);
        ASSERT_TRUE(block.IsPresent()) << "no version resource";

        const VS_FIXEDFILEINFO* fixed = block.Fixed();
        ASSERT_NE(fixed, nullptr);
        EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
        EXPECT_EQ(fixed->dwFileVersionMS, kExpectedMostSignificant);
        EXPECT_EQ(fixed->dwFileVersionLS, kExpectedLeastSignificant);
        EXPECT_EQ(fixed->dwProductVersionMS, kExpectedMostSignificant);
        EXPECT_EQ(fixed->dwProductVersionLS, kExpectedLeastSignificant);
        EXPECT_EQ(fixed->dwFileType, file.fileType);

        EXPECT_EQ(block.Text(L"FileVersion"), VN_EXPECTED_VERSION_TEXT);
        EXPECT_EQ(block.Text(L"ProductVersion"), VN_EXPECTED_VERSION_TEXT);
        EXPECT_EQ(block.Text(L"ProductName"), VN_EXPECTED_PRODUCT_NAME);
        EXPECT_EQ(block.Text(L"CompanyName"), VN_EXPECTED_COMPANY_NAME);
        // A renamed copy still tells what it was built as.
        EXPECT_EQ(block.Text(L"OriginalFilename"), file.fileName);
        EXPECT_FALSE(block.Text(L"FileDescription").empty());
        EXPECT_NE(block.Text(L"FileDescription"), L"<missing>");
    }
}

// Both drivers sit side by side in the player's "Drivers" folder; each one's
// description names the bitness it was built for (this test program's own,
// and in the 64-bit build also the 32-bit driver built beside it).
TEST(VersionInfo, EachDriverNamesItsOwnBitness)
{
    struct Case
    {
        std::wstring path;
        const wchar_t* own;
        const wchar_t* other;
    };
    std::vector<Case> cases;
    if (sizeof(void*) == 8)
    {
        cases.push_back({BinFolder() + VN_DRIVER_FILE_NAME, L"64-bit", L"32-bit"});
        cases.push_back({BinFolder() + L"x86\\VantorCalyx32.dll", L"32-bit", L"64-bit"});
    }
    else
    {
        cases.push_back({BinFolder() + VN_DRIVER_FILE_NAME, L"32-bit", L"64-bit"});
    }
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "file: " << testing::PrintToString(c.path));
        const VersionBlock block(c.path);
        ASSERT_TRUE(block.IsPresent()) << "no version resource";
        const std::wstring description = block.Text(L"FileDescription");
        EXPECT_NE(description.find(c.own), std::wstring::npos) << testing::PrintToString(description);
        EXPECT_EQ(description.find(c.other), std::wstring::npos) << testing::PrintToString(description);
    }
}

// The test reads what it claims to: a file built without a resource has none.
TEST(VersionInfo, TestProgramWithoutResourceHasNone)
{
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    EXPECT_FALSE(VersionBlock(path).IsPresent());
}
