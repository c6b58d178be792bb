// SplitPath and the file-name object with its packed forms.
#include <gtest/gtest.h>

#include "foundation/VnFileName.h"
#include "tests/foundation/StringLeakCheck.h"

// Adds nothing to the base fixture; it gives these tests their suite name.
class FileName : public StringLeakCheck
{
};

// The drive keeps its colon and the folder keeps its separators at both ends, while the extension
// loses its dot. Joining drive, folder and name therefore needs no extra characters, but the dot
// has to be put back before an extension.
TEST_F(FileName, SplitPathTable)
{
    struct Case
    {
        const wchar_t* path;
        const wchar_t* drive;
        const wchar_t* folder;
        const wchar_t* name;
        const wchar_t* extension;
    };
    // Only the last dot after the last separator starts an extension, so "a.b" as a folder does
    // not count and "archive.tar.gz" yields "gz". A name that begins with its only dot, like
    // ".profile", has no extension. A URL scheme, a server name or "/dev/sda1" takes the place of
    // the drive, and the query of a URL is cut off before its dots and slashes can mislead the
    // split.
    const Case cases[] = {
        {L"C:\\Songs\\Album\\track.flac", L"C:", L"\\Songs\\Album\\", L"track", L"flac"},
        {L"C:\\Songs\\Album\\", L"C:", L"\\Songs\\Album\\", L"", L""},
        {L"track.flac", L"", L"", L"track", L"flac"},
        {L"archive.tar.gz", L"", L"", L"archive.tar", L"gz"},
        {L"C:\\a.b\\file", L"C:", L"\\a.b\\", L"file", L""},
        {L"C:\\a\\.profile", L"C:", L"\\a\\", L".profile", L""},
        {L"C:\\a\\..", L"C:", L"\\a\\", L"..", L""},
        {L"C:\\a\\.", L"C:", L"\\a\\", L".", L""},
        {L"..\\x.txt", L"", L"..\\", L"x", L"txt"},
        {L"..", L"", L"", L"..", L""},
        {L"x.", L"", L"", L"x", L""},
        {L"C:name.txt", L"C:", L"", L"name", L"txt"},
        {L"C:/mixed\\sep/a.b", L"C:", L"/mixed\\sep/", L"a", L"b"},
        {L"\\\\server\\share\\dir\\f.txt", L"\\\\server", L"\\share\\dir\\", L"f", L"txt"},
        {L"\\\\server", L"\\\\server", L"", L"", L""},
        {L"/dev/sda1/music/a.mp3", L"/dev/sda1", L"/music/", L"a", L"mp3"},
        {L"/devices/a.mp3", L"", L"/devices/", L"a", L"mp3"},
        {L"http://host/path/file.mp3?x=1.2/3", L"http://", L"host/path/", L"file", L"mp3"},
        {L"http://host", L"http://", L"host", L"", L""},
        {L"http://host/", L"http://", L"host/", L"", L""},
        {L"cd://2/track.cda", L"cd://", L"2/", L"track", L"cda"},
        {L"", L"", L"", L"", L""},
    };
    for (const Case& c : cases)
    {
        // Outputs start filled so that "not found" must actively empty them.
        VnString drive(L"x"), folder(L"x"), name(L"x"), extension(L"x");
        SplitPath(VnString(c.path), &drive, &folder, &name, &extension);
        EXPECT_STREQ(c.drive, drive.c_str()) << c.path;
        EXPECT_STREQ(c.folder, folder.c_str()) << c.path;
        EXPECT_STREQ(c.name, name.c_str()) << c.path;
        EXPECT_STREQ(c.extension, extension.c_str()) << c.path;
    }
}

// Each output pointer may be null; the parts that are asked for come out the same as in a full
// split.
TEST_F(FileName, SplitPathOutputsMayBeOmitted)
{
    VnString extension;
    SplitPath(VnString(L"C:\\a\\b.wav"), nullptr, nullptr, nullptr, &extension);
    EXPECT_STREQ(L"wav", extension.c_str());
    VnString drive;
    SplitPath(VnString(L"D:\\x"), &drive, nullptr, nullptr, nullptr);
    EXPECT_STREQ(L"D:", drive.c_str());
}

// Text after the last ';' is split off only when one to five characters stand between the dot and
// that ';'. In "a.mp3;12;x" the candidate is "mp3;12", six characters, so the whole text stays the
// name; in "a.mp3;1;x" it is "mp3;1", five characters, and "x" is split off. The URL row keeps its
// ';' although its extension would fit.
TEST_F(FileName, PostExtensionDataTable)
{
    struct Case
    {
        const wchar_t* text;
        const wchar_t* name;
        bool hasData;
        const wchar_t* data;
    };
    const Case cases[] = {
        {L"song.flac;2", L"song.flac", true, L"2"},
        {L"C:\\Music\\a.mp3;1;x", L"C:\\Music\\a.mp3;1", true, L"x"}, // the last ';' counts
        {L"C:\\Music\\a.mp3;12;x", L"C:\\Music\\a.mp3;12;x", false, L""}, // six characters
        {L"C:\\a.wavex;1", L"C:\\a.wavex", true, L"1"},                 // five characters
        {L"a.mp3;", L"a.mp3", true, L""},
        {L"notes;old", L"notes;old", false, L""},
        {L"a.verylongext;1", L"a.verylongext;1", false, L""},
        {L"a.;1", L"a.;1", false, L""},
        {L"a;1.mp3", L"a;1.mp3", false, L""},
        {L"http://host/a.mp3;2", L"http://host/a.mp3;2", false, L""},
        {L"C:\\dir.x;y\\", L"C:\\dir.x;y\\", false, L""},
        {L"C:\\v1.2;beta\\notes", L"C:\\v1.2;beta\\notes", false, L""}, // the ';' is in a folder name
        {L"", L"", false, L""},
    };
    for (const Case& c : cases)
    {
        VnFileName fileName(c.text);
        EXPECT_STREQ(c.name, fileName.GetFileName().c_str()) << c.text;
        // Presence is checked apart from the value, since "a.mp3;" has the property with empty
        // data while "notes;old" has no property, and both read back as empty text.
        EXPECT_EQ(c.hasData, fileName.HasProperty(VnFileName::kPostExtensionData)) << c.text;
        EXPECT_STREQ(c.data, fileName.GetProperty(L"postextensiondata").c_str()) << c.text;
    }
}

// The constructor has already moved the "7" into a property and shortened the stored name. Parsing
// again therefore finds no suffix: without clearing, that property and "Other" remain, and with
// clearing nothing is left to bring either back.
TEST_F(FileName, ParseClearsPropertiesOnlyWhenAsked)
{
    VnFileName fileName(L"C:\\a.mp3;7");
    fileName.SetProperty(L"Other", VnString(L"v"));
    fileName.Parse(false);
    EXPECT_EQ(2, fileName.GetPropertyCount());
    fileName.Parse(true);
    EXPECT_EQ(0, fileName.GetPropertyCount());
    EXPECT_STREQ(L"C:\\a.mp3", fileName.GetFileName().c_str());
}

TEST_F(FileName, PartsAndFileTypeOverride)
{
    VnFileName fileName(L"C:\\Songs\\Album\\track.flac;3");
    // Unlike the folder output of SplitPath, this one includes the drive.
    EXPECT_STREQ(L"C:\\Songs\\Album\\", fileName.GetFolder().c_str());
    EXPECT_STREQ(L"track", fileName.GetName().c_str());
    EXPECT_STREQ(L"flac", fileName.GetExtension().c_str());

    fileName.SetProperty(L"FileType", VnString());
    EXPECT_STREQ(L"flac", fileName.GetExtension().c_str()) << "an empty FileType does not override";
    // Property names ignore letter case, so this replaces the empty "FileType" set above, and a
    // filled value wins over the extension in the path.
    fileName.SetProperty(L"filetype", VnString(L"ogg"));
    EXPECT_STREQ(L"ogg", fileName.GetExtension().c_str());
}

// The "Filename" item becomes the name and is not counted as a property. Once the text is
// recognised as an XMLFN element, a version other than exactly "1.0" or a broken element gives an
// empty name and no properties. A different element name, such as XMLFNX, leaves the whole text as
// a plain file name.
TEST_F(FileName, XmlFormTable)
{
    struct Case
    {
        const wchar_t* text;
        const wchar_t* name;
        int properties;
        const wchar_t* title; // the "Title" property
    };
    const Case cases[] = {
        {L"<XMLFN version=\"1.0\"><Item Name=\"Filename\">C:\\Songs\\a.mp3</Item>"
         L"<Item Name=\"Title\">First</Item></XMLFN>",
         L"C:\\Songs\\a.mp3", 1, L"First"},
        // Names of elements, attributes and items in any letter case.
        {L"<xmlfn VERSION='1.0'><item name='FILENAME'>C:\\b.wav</item><ITEM NAME='title'>B</ITEM></xmlfn>",
         L"C:\\b.wav", 1, L"B"},
        {L"<XMLFN version=\"1.0\"><Item Name=\"Filename\">C:\\x &amp; y;2.mp3</Item></XMLFN>",
         L"C:\\x & y;2.mp3", 0, L""}, // the packed name is not taken apart again
        {L"<XMLFN version=\"1.0\"><Item Name=\"Title\">only</Item></XMLFN>", L"", 1, L"only"},
        {L"<XMLFN version=\"2.0\"><Item Name=\"Filename\">C:\\c.mp3</Item></XMLFN>", L"", 0, L""},
        {L"<XMLFN version=\"1.00\"><Item Name=\"Filename\">C:\\c.mp3</Item></XMLFN>", L"", 0, L""},
        {L"<XMLFN version=\"1.0\"", L"", 0, L""},
        {L"<XMLFNX version=\"1.0\"><Item Name=\"Filename\">C:\\d.mp3</Item></XMLFNX>",
         L"<XMLFNX version=\"1.0\"><Item Name=\"Filename\">C:\\d.mp3</Item></XMLFNX>", 0, L""},
    };
    for (const Case& c : cases)
    {
        VnFileName fileName(c.text);
        EXPECT_STREQ(c.name, fileName.GetFileName().c_str()) << c.text;
        EXPECT_EQ(c.properties, fileName.GetPropertyCount()) << c.text;
        EXPECT_STREQ(c.title, fileName.GetProperty(L"Title").c_str()) << c.text;
    }
}

// The path inside has no extension, so "wav" can come only from the FileType item, which works
// here just like a property set by hand.
TEST_F(FileName, XmlFormCanCarryTheFileType)
{
    VnFileName fileName(L"<XMLFN version=\"1.0\"><Item Name=\"Filename\">C:\\Rec\\take</Item>"
                        L"<Item Name=\"FileType\">wav</Item></XMLFN>");
    EXPECT_STREQ(L"C:\\Rec\\", fileName.GetFolder().c_str());
    EXPECT_STREQ(L"take", fileName.GetName().c_str());
    EXPECT_STREQ(L"wav", fileName.GetExtension().c_str());
}
