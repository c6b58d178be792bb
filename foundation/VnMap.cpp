/*
 * Hashes string keys so that letter case does not change the bucket.
 */
#include "foundation/VnMap.h"

#include "foundation/VnStringManager.h"

uint32_t vn_map::StringHash(const wchar_t* key)
{
    if (key == nullptr)
        return 0;
    const VnStringGlobals* manager = GetStringManager();
    uint32_t h = 0;
    // Overflow wraps modulo 2^32; "AB" gives 97 * 65599 + 98 = 6363201.
    for (; *key != 0; ++key)
        h = h * 65599u + static_cast<uint16_t>(manager->Lower(*key));
    return h;
}
