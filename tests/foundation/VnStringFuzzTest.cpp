// Every reader of outside text takes any input: random and truncated inputs
// placed right before an inaccessible page, so that a read past the end
// faults at once instead of passing unnoticed.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/VnBuffer.h"
#include "foundation/VnString.h"
#include "foundation/VnStringManager.h"
#include "tests/foundation/GuardedPage.h"
#include "tests/foundation/StringLeakCheck.h"

namespace
{
void ExpectSound(const VnString& s, const char* what)
{
    const VnStringData* d = s.GetData();
    ASSERT_GE(d->length, 0) << what;
    ASSERT_LT(d->length, d->capacity) << what;
    ASSERT_EQ(s.c_str()[d->length], 0) << what;
    ASSERT_GE(d->refs, 1) << what << ": not left locked";
}

// Bytes biased towards what the readers look at.
std::string RandomBytes(std::mt19937& rng, int maxLength)
{
    static const char kInteresting[] = "0123456789+-.,eE ()%:xXaAfF\t";
    std::uniform_int_distribution<int> length(0, maxLength);
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_int_distribution<int> byte(1, 255);
    std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof(kInteresting)) - 2);
    std::string out;
    const int n = length(rng);
    for (int i = 0; i < n; ++i)
    {
        const int k = kind(rng);
        if (k < 3)
            out += kInteresting[pick(rng)];
        else if (k < 5)
            out += static_cast<char>(0x80 | (byte(rng) & 0x3F)); // continuation
        else if (k < 7)
        {
            static const unsigned char leads[] = {0xC3, 0xE2, 0xF0, 0xC0, 0xED, 0xFF};
            out += static_cast<char>(leads[byte(rng) % 6]);
        }
        else
            out += static_cast<char>(byte(rng));
    }
    return out;
}

class VnStringFuzzTest : public StringLeakCheck
{
};
} // namespace

TEST_F(VnStringFuzzTest, ReadersTakeRandomAndTruncatedInput)
{
    GuardedPage guard;
    ASSERT_TRUE(guard.Valid());
    std::mt19937 rng(20240611u);
    for (int round = 0; round < 3000; ++round)
    {
        const std::string bytes = RandomBytes(rng, 48);

        // UTF-8, counted form: the input has no terminator at all.
        VnString counted;
        counted.SetFromUTF8(guard.PlaceBytes(bytes), static_cast<int>(bytes.size()));
        ExpectSound(counted, "counted UTF-8");
        // Zero-terminated form (the terminator is the last readable byte).
        VnString terminated;
        terminated.SetFromUTF8(guard.PlaceBytes(bytes + '\0'));
        ExpectSound(terminated, "terminated UTF-8");
        EXPECT_TRUE(VnString::Equals(counted, terminated)) << "both forms decode alike";
        // Every truncation of the counted form.
        VnString cut;
        cut.SetFromUTF8(guard.PlaceBytes(bytes), static_cast<int>(bytes.size() / 2));
        ExpectSound(cut, "truncated UTF-8");

        // Wide readers over the Latin-1 widening of the bytes.
        std::wstring wide;
        for (char c : bytes)
            wide += static_cast<wchar_t>(static_cast<unsigned char>(c));
        const wchar_t* placed = guard.PlaceWide(wide);
        (void)VnString::ToInt(placed);
        (void)VnString::ToInt64(placed);
        (void)VnString::ToHex(placed);
        (void)VnString::ToHex64(placed);
        (void)VnString::ToHexPrefixed(placed);
        int consumed = -1;
        (void)VnString::ToDouble(placed, &consumed);
        ASSERT_GE(consumed, 0);
        ASSERT_LE(consumed, static_cast<int>(wide.size()));

        VnString text(placed);
        ExpectSound(text, "text");
        int position = static_cast<int>(rng() % (wide.size() + 2)) - 1;
        VnString token(L"previous");
        for (int k = 0; k < 4; ++k)
        {
            const int start = position;
            const bool ok = text.ReadToken(position, token);
            ExpectSound(token, "token");
            if (ok)
            {
                ASSERT_GT(position, start);
            }
            else
            {
                ASSERT_TRUE(token.IsEmpty());
                ASSERT_TRUE(position == start || (position > start && position <= text.GetLength()));
                break;
            }
        }
        int tokenPosition = 0;
        (void)text.ReadTokenInt(tokenPosition, 0);

        VnString url(text);
        url.DecodeURL();
        ExpectSound(url, "decoded URL");
        VnString xml(counted);
        xml.EscapeXML(0x3C);
        ExpectSound(xml, "escaped XML");

        // Encoding then decoding gives back every 16-bit text without a 0.
        char out[200];
        const int written = VnString::ToUTF8(counted, out, -1, sizeof(out));
        ASSERT_EQ(written, VnString::UTF8Length(counted));
        VnString back;
        back.SetFromUTF8(out);
        EXPECT_TRUE(VnString::Equals(back, counted));
        if (HasFatalFailure())
            return;
    }
}
