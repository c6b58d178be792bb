// Replies come from another process: any bytes must be taken without a
// crash, a hang or a read outside them.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "link/AudioInputProtocol.h"
#include "foundation/VnPropertyMap.h"
#include "foundation/VnXmlDocument.h"

namespace
{
// Input placed so that it ends exactly where an inaccessible page begins:
// reading one byte past it faults.
class GuardedBytes
{
public:
    explicit GuardedBytes(size_t room)
    {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        m_page = info.dwPageSize;
        m_room = (room + m_page - 1) / m_page * m_page;
        m_base = static_cast<uint8_t*>(VirtualAlloc(nullptr, m_room + m_page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old;
        VirtualProtect(m_base + m_room, m_page, PAGE_NOACCESS, &old);
    }
    ~GuardedBytes() { VirtualFree(m_base, 0, MEM_RELEASE); }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    bool Ready() const { return m_base != nullptr; }
    // A copy of `size` bytes that ends at the guard page.
    const uint8_t* Place(const void* bytes, size_t size)
    {
        uint8_t* at = m_base + m_room - size;
        std::memcpy(at, bytes, size);
        return at;
    }

private:
    size_t m_page = 0;
    size_t m_room = 0;
    uint8_t* m_base = nullptr;
};

const char* const kSeeds[] = {
    "<VNIPC version=\"1.0\">\r\n<Item Name=\"Result\">1</Item>\r\n<Item Name=\"Version\">2</Item>\r\n"
    "<Item Name=\"TargetLatencyMS\">50</Item>\r\n<Item Name=\"Zone\">0</Item>\r\n</VNIPC>",
    "<VNIPC version=\"1.0\">\r\n<Item Name=\"Result\">1</Item>\r\n<Item Name=\"Zone\">3</Item>\r\n</VNIPC>",
    "<?xml version=\"1.0\"?><!DOCTYPE VNIPC [<!ENTITY e \"v\"><!-- c -->]><VNIPC version='1'>"
    "<Item Name='Result'><![CDATA[1]]></Item><Item Name=\"a&amp;b\">&#65;&#x42;&lt;</Item></VNIPC>",
    "<a><b></a>",
    "<a x=\"1>2\"/>",
    "&#65;&#x42;&#0;&bogus;",
    "<VNIPC version=\"1.0\"><Item Name=\"Result\">caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5</Item></VNIPC>",
};

// Bytes a mutation inserts: markup, quotes, entities and bytes that are
// special to the UTF-8 decoder.
const uint8_t kInteresting[] = {'<', '>', '/', '"', '\'', '&', '#', ';', '!', '-', '[', ']', '?', '=', ' ',
                                'x', 'D', 'C', 'A', 0x00, 0x80, 0xBF, 0xC3, 0xE2, 0xF0, 0xFF};

std::string Mutate(const std::string& seed, std::mt19937& random)
{
    std::string s = seed;
    const int steps = 1 + static_cast<int>(random() % 4);
    for (int step = 0; step < steps; ++step)
    {
        const size_t at = s.empty() ? 0 : random() % s.size();
        const char interesting = static_cast<char>(kInteresting[random() % sizeof kInteresting]);
        switch (random() % 6)
        {
        case 0: if (!s.empty()) s[at] = interesting; break;
        case 1: s.insert(s.begin() + static_cast<long>(at), interesting); break;
        case 2: if (!s.empty()) s.erase(at, 1 + random() % 8); break;
        case 3: if (!s.empty()) s[at] = static_cast<char>(s[at] ^ (1 << (random() % 8))); break;
        case 4: s.insert(at, s.substr(at, random() % 24)); break; // repeat a piece
        case 5: s.resize(at); break;
        }
    }
    return s;
}

// Walks every element of a document without recursion and reads everything.
size_t Visit(VnXmlDocument& doc)
{
    size_t characters = 0;
    for (uint32_t e = 1; e < doc.GetRecordCount(); ++e)
    {
        characters += static_cast<size_t>(doc.GetTagName(e).GetLength());
        characters += static_cast<size_t>(doc.GetAttrib(e, L"Name").GetLength());
        characters += static_cast<size_t>(doc.GetData(e).GetLength());
    }
    while (doc.FindElem())
        if (doc.IntoElem())
            while (doc.FindElem())
                ++characters;
    return characters;
}

// One hostile input through every reader; the checks that must always hold.
void Feed(GuardedBytes& guard, const std::string& bytes)
{
    const uint8_t* placed = guard.Place(bytes.data(), bytes.size());
    VnIpcPacket packet;
    const bool loaded = packet.LoadFromUtf8(placed, bytes.size());
    if (!loaded)
    {
        EXPECT_TRUE(packet.IsEmpty());
        EXPECT_EQ(packet.GetInt(L"Result", -77), -77);
    }
    const audio_input::StartReply start = audio_input::ReadStartReply(placed, bytes.size());
    EXPECT_TRUE(!start.accepted || loaded);

    // The scanner and the decoder straight on the guarded text.
    VnString text;
    text.SetFromUTF8(bytes.c_str());
    const int length = text.GetLength();
    auto* wide = reinterpret_cast<const wchar_t*>(guard.Place(text.c_str(), static_cast<size_t>(length) * 2));
    VnXmlScanner scanner(wide, length);
    int nodes = 0;
    for (int type = scanner.Next(); type != kXmlNodeEnd && nodes <= length; type = scanner.Next())
        ++nodes;
    EXPECT_LE(nodes, length); // every node moves the scanner on
    EXPECT_LE(VnXmlDocument::UnescapeText(wide, length).GetLength(), length);

    VnXmlDocument doc(VnXmlDocument::kFlagNoCase);
    doc.SetDoc(text);
    Visit(doc);
}
} // namespace

TEST(HostileInput, MutatedAndTruncatedRepliesAreTakenSafely)
{
    GuardedBytes guard(1 << 16);
    ASSERT_TRUE(guard.Ready());
    std::mt19937 random(20240611);
    int mutations = 0;
    for (const char* seed : kSeeds)
    {
        const std::string s = seed;
        for (size_t cut = 0; cut <= s.size(); ++cut)
            Feed(guard, s.substr(0, cut));
        for (int i = 0; i < 600; ++i, ++mutations)
            Feed(guard, Mutate(s, random));
    }
    EXPECT_GE(mutations, 4000);

    // A reply cut before its root's start tag is complete is never accepted
    // (no bytes at all are an empty text: a valid, empty map).
    const std::string reply = kSeeds[0];
    const size_t rootEnd = reply.find('>') + 1;
    for (size_t cut = 1; cut < rootEnd; ++cut)
    {
        VnIpcPacket packet;
        EXPECT_FALSE(packet.LoadFromUtf8(reinterpret_cast<const uint8_t*>(reply.data()), cut)) << cut;
        EXPECT_EQ(packet.GetInt(L"Result", -5), -5);
    }
}

TEST(HostileInput, DeepNestingNeitherRecursesNorTakesQuadraticTime)
{
    const int depth = 100000;
    std::wstring opens;
    for (int i = 0; i < depth; ++i)
        opens += L"<a>";

    // Never closed: everything is closed at the end, and every element ends up
    // on the top level, in document order.
    {
        VnXmlDocument doc;
        EXPECT_FALSE(doc.SetDoc(VnString(opens.c_str())));
        EXPECT_EQ(std::wstring(doc.GetResult().c_str()), L"Root element has sibling");
        int top = 0;
        while (doc.FindElem(L"a"))
            ++top;
        EXPECT_EQ(top, depth);
    }
    // Closed properly: one chain 100,000 deep that can be walked to its end.
    {
        std::wstring text = opens + L"x";
        for (int i = 0; i < depth; ++i)
            text += L"</a>";
        VnXmlDocument doc;
        EXPECT_TRUE(doc.SetDoc(VnString(text.c_str())));
        int level = 0;
        while (doc.FindElem(L"a") && doc.IntoElem())
            ++level;
        EXPECT_EQ(level, depth);
        const uint32_t innermost = doc.GetParent();
        EXPECT_EQ(std::wstring(doc.GetData(innermost).c_str()), L"x");
        EXPECT_EQ(doc.Element(innermost).flags & VnXmlDocument::kElementLevelMask, (depth - 1) & 0xFFFFu);
    }
    // End tags that match nothing, each one against the full depth, and a
    // mismatch that closes the whole chain implicitly.
    {
        std::wstring text = L"<r>" + opens;
        for (int i = 0; i < depth; ++i)
            text += L"</b>";
        text += L"</r>";
        VnXmlDocument doc;
        EXPECT_FALSE(doc.SetDoc(VnString(text.c_str())));
        ASSERT_TRUE(doc.FindElem(L"r"));
        doc.IntoElem();
        int children = 0;
        while (doc.FindElem(L"a"))
            ++children;
        EXPECT_EQ(children, depth);
    }
    // The same depth inside a reply.
    {
        std::string bytes = "<VNIPC version=\"1.0\"><Item Name=\"Result\">1</Item>";
        for (int i = 0; i < depth; ++i)
            bytes += "<Item>";
        bytes += "</VNIPC>";
        VnIpcPacket packet;
        EXPECT_TRUE(packet.LoadFromUtf8(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        EXPECT_EQ(packet.GetInt(L"Result", 0), 1);
    }
}
