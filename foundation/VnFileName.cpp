#include "foundation/VnFileName.h"

#include "foundation/VnXmlDocument.h"

namespace
{
// The longest extension the post-extension form accepts.
constexpr int kMaxPackedExtension = 5;

// The XML form begins with this text (compared without regard to case).
constexpr wchar_t kXmlFormStart[] = L"<XMLFN version=";
constexpr int kXmlFormStartLength = 15;
constexpr wchar_t kXmlRoot[] = L"XMLFN";
constexpr wchar_t kXmlVersionAttribute[] = L"version";
constexpr wchar_t kXmlVersion[] = L"1.0";
constexpr wchar_t kXmlItem[] = L"Item";
constexpr wchar_t kXmlItemName[] = L"Name";
constexpr wchar_t kXmlFileNameItem[] = L"Filename";

bool IsSeparator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

void SetRange(VnString* out, const wchar_t* chars, int start, int end)
{
    if (!out)
        return;
    if (end > start)
        out->Set(chars + start, end - start);
    else
        out->Empty();
}

// Splits the name part [start, end) of `s` at the extension's dot: returns the
// index of that dot, or -1. A dot that starts the part (it follows a
// separator, the drive or the "://") or that follows such a dot belongs to a
// "." or ".." component and starts no extension.
int FindExtensionDot(const wchar_t* s, int start, int end)
{
    for (int i = end - 1; i >= start; --i)
    {
        if (s[i] != L'.')
            continue;
        const bool startsComponent = i == start || IsSeparator(s[i - 1]);
        const bool secondDot = i > start && s[i - 1] == L'.' && (i - 1 == start || IsSeparator(s[i - 2]));
        return startsComponent || secondDot ? -1 : i;
    }
    return -1;
}

int DriveLength(const wchar_t* s, int length)
{
    if (length >= 2 && s[1] == L':')
        return 2;
    int i = 0;
    if (length >= 2 && IsSeparator(s[0]) && IsSeparator(s[1]))
        i = 2; // network path: the server name belongs to the drive
    else if (length >= 5 && wcsncmp(s, L"/dev/", 5) == 0)
        i = 5;
    else
        return 0;
    while (i < length && !IsSeparator(s[i]))
        ++i;
    return i;
}
} // namespace

void SplitPath(const VnString& path, VnString* drive, VnString* folder, VnString* name, VnString* extension)
{
    const wchar_t* s = path.c_str();
    const int length = path.GetLength();
    int driveEnd = 0;
    int end = length;
    int folderEnd = 0;

    const int scheme = path.Find(L"://");
    if (scheme >= 0)
    {
        driveEnd = scheme + 3;
        for (int i = length - 1; i >= driveEnd; --i)
            if (s[i] == L'?')
            {
                end = i;
                break;
            }
        folderEnd = end; // no separator after "://": the whole rest is the folder
        for (int i = end - 1; i >= driveEnd; --i)
            if (IsSeparator(s[i]))
            {
                folderEnd = i + 1;
                break;
            }
    }
    else
    {
        driveEnd = DriveLength(s, length);
        folderEnd = driveEnd;
        for (int i = end - 1; i >= driveEnd; --i)
            if (IsSeparator(s[i]))
            {
                folderEnd = i + 1;
                break;
            }
    }

    const int dot = FindExtensionDot(s, folderEnd, end);
    SetRange(drive, s, 0, driveEnd);
    SetRange(folder, s, driveEnd, folderEnd);
    SetRange(name, s, folderEnd, dot >= 0 ? dot : end);
    SetRange(extension, s, dot >= 0 ? dot + 1 : end, end);
}

VnFileName::VnFileName() = default;

VnFileName::VnFileName(const wchar_t* text) : m_name(text)
{
    Parse(false);
}

void VnFileName::Parse(bool clearProperties)
{
    if (clearProperties)
        m_properties.Clear();

    if (VnString::CompareNoCaseN(m_name.c_str(), kXmlFormStart, kXmlFormStartLength) == 0)
    {
        ParseXml();
        return;
    }
    if (m_name.IsEmpty() || m_name.Find(L"://") >= 0 || m_name.EndsWithBackslash())
        return;
    const int semicolon = m_name.ReverseFindChar(L';');
    const int dot = m_name.ReverseFindChar(L'.');
    if (dot < 0 || semicolon < dot)
        return;
    const int extensionLength = semicolon - dot - 1;
    if (extensionLength < 1 || extensionLength > kMaxPackedExtension)
        return;
    // A separator after the dot means the dot and the ';' are in folder names
    // ("C:\v1.2;beta\notes"), not the file name's extension and its data.
    for (int i = dot + 1; i < m_name.GetLength(); ++i)
        if (IsSeparator(m_name[i]))
            return;
    SetProperty(kPostExtensionData, m_name.Mid(semicolon + 1));
    m_name = m_name.Left(semicolon);
}

void VnFileName::ParseXml()
{
    VnXmlDocument doc(VnXmlDocument::kFlagNoCase);
    doc.SetDoc(m_name);
    m_name.Empty();
    if (!doc.FindElem(kXmlRoot) || !doc.GetAttrib(doc.GetCurrent(), kXmlVersionAttribute).Equals(kXmlVersion))
        return;
    doc.IntoElem();
    while (doc.FindElem(kXmlItem))
    {
        const VnString key = doc.GetAttrib(doc.GetCurrent(), kXmlItemName);
        const VnString data = doc.GetData(doc.GetCurrent());
        if (key.CompareNoCase(kXmlFileNameItem) == 0)
            m_name = data;
        else
            m_properties.SetString(key.c_str(), data.c_str());
    }
}

VnString VnFileName::GetFolder() const
{
    VnString drive;
    VnString folder;
    SplitPath(&drive, &folder, nullptr, nullptr);
    drive.Append(folder);
    return drive;
}

VnString VnFileName::GetName() const
{
    VnString name;
    SplitPath(nullptr, nullptr, &name, nullptr);
    return name;
}

VnString VnFileName::GetExtension() const
{
    VnString type = GetProperty(kFileType);
    if (!type.IsEmpty())
        return type;
    VnString extension;
    SplitPath(nullptr, nullptr, nullptr, &extension);
    return extension;
}
