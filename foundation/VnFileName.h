#pragma once
// A file name that can carry extra named values, and the splitting of a path
// into drive, folder, name and extension.
#include <cstdint>

#include "foundation/VnString.h"
#include "foundation/VnPropertyMap.h"

// Splits `path`; any output may be null, outputs not found are emptied.
//  - URL ("scheme://..."): the text from the last '?' on is ignored; the drive
//    is everything up to and including "://", the folder runs to the last
//    separator (the whole rest when there is none), the name follows it.
//  - Plain path: a ':' in the second position gives the drive "C:"; a path
//    that begins with two separators takes them and the server name as the
//    drive; "/dev/<name>" is a drive too. The folder runs from after the drive
//    to the last '\' or '/' (included); the extension is the text after the
//    last '.' of the name, unless that '.' belongs to a "." or ".." component
//    (it directly follows a separator, or a '.' that follows one).
void SplitPath(const VnString& path, VnString* drive, VnString* folder, VnString* name, VnString* extension);

class VnFileName
{
public:
    // Property: the text that followed the extension after a ';'.
    static constexpr wchar_t kPostExtensionData[] = L"PostExtensionData";
    // Property: overrides the extension in GetExtension.
    static constexpr wchar_t kFileType[] = L"FileType";

    VnFileName();
    // The name is `text`, taken apart by Parse if it is in a packed form.
    explicit VnFileName(const wchar_t* text);

    // Optionally forgets the properties, then unpacks the packed forms of the
    // name:
    //  - the XML form <XMLFN version="1.0"><Item Name="Filename">C:\a.mp3</Item>
    //    <Item Name="Title">...</Item></XMLFN> (names without regard to case):
    //    the "Filename" item is the name, every other item a property; another
    //    version, or no XMLFN element, leaves the name empty;
    //  - the post-extension form "song.flac;2" (name "song.flac",
    //    PostExtensionData "2"; the extension must have 1 to 5 characters, and
    //    names that contain "://" or end with a backslash are left alone).
    void Parse(bool clearProperties);

    const VnString& GetFileName() const { return m_name; }
    void SetFileName(const VnString& name) { m_name = name; }

    void SplitPath(VnString* drive, VnString* folder, VnString* name, VnString* extension) const
    {
        ::SplitPath(m_name, drive, folder, name, extension);
    }
    // Drive and folder ("C:\Songs\Album\").
    VnString GetFolder() const;
    // The name without folder and extension.
    VnString GetName() const;
    // The "FileType" property when present and not empty, else the extension
    // (without the dot).
    VnString GetExtension() const;

    // Properties: names compare without regard to case; an absent one reads empty.
    VnString GetProperty(const wchar_t* key) const { return m_properties.GetString(key); }
    bool HasProperty(const wchar_t* key) const { return m_properties.Contains(key); }
    void SetProperty(const wchar_t* key, const VnString& value) { m_properties.SetString(key, value.c_str()); }
    int GetPropertyCount() const { return m_properties.GetCount(); }
    VnPropertyMap& Properties() { return m_properties; }
    const VnPropertyMap& Properties() const { return m_properties; }

private:
    void ParseXml();

    VnString m_name;
    VnPropertyMap m_properties;
    uint8_t m_flag = 1; // set by every constructor; not read here
};
