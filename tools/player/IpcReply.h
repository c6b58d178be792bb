#pragma once
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace refplayer
{
// A reply on the audio pipe: UTF-8 text of a property map,
//   <VNIPC version="1.0">\r\n<Item Name="Key">value</Item>\r\n ... </VNIPC>
// with keys and values that need no escaping (names and numbers).
std::string MakeIpcReply(const std::vector<std::pair<std::string, std::string>>& items);
// The same reply with an extra "Padding" item that makes it exactly `bytes`
// long; when that is shorter than the reply with an empty padding item, the
// reply with the shortest padding is returned.
std::string PadIpcReply(const std::vector<std::pair<std::string, std::string>>& items, size_t bytes);
// Bytes that are no XML at all (no '<', no zero byte).
std::string GarbageReply();
} // namespace refplayer
