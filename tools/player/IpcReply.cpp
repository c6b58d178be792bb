/*
 * Builds reply texts: a small XML document of named items, the same document padded to a wanted
 * size, and a fixed byte string that is not XML.
 */
#include "tools/player/IpcReply.h"

namespace refplayer
{
namespace
{
constexpr char kRootStart[] = "<VNIPC version=\"1.0\">\r\n";
constexpr char kRootEnd[] = "</VNIPC>";

std::string Items(const std::vector<std::pair<std::string, std::string>>& items)
{
    std::string out;
    for (const auto& [key, value] : items)
        out += "<Item Name=\"" + key + "\">" + value + "</Item>\r\n";
    return out;
}
} // namespace

std::string MakeIpcReply(const std::vector<std::pair<std::string, std::string>>& items)
{
    return kRootStart + Items(items) + kRootEnd;
}

std::string PadIpcReply(const std::vector<std::pair<std::string, std::string>>& items, size_t bytes)
{
    std::string head = kRootStart + Items(items) + "<Item Name=\"Padding\">";
    std::string tail = std::string("</Item>\r\n") + kRootEnd;
    size_t fixed = head.size() + tail.size();
    // If head and tail take 150 bytes and 1000 are wanted, 850 are filled. When the items alone
    // reach the size, the padding item stays empty and the reply may be longer than asked.
    size_t padding = bytes > fixed ? bytes - fixed : 0;
    return head + std::string(padding, 'x') + tail;
}

std::string GarbageReply()
{
    static const char kBytes[] = "\x01\x02 NOT-XML \xFF\xFE Result=1 Version=2 \x7F\x80\x81 garbage";
    // The explicit length leaves out the literal's terminator.
    return std::string(kBytes, sizeof kBytes - 1);
}
} // namespace refplayer
