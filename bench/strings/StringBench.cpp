// Compares, in one run, VnString and VnStringMap with their standard
// counterparts and prints the ratios (VnString time / standard time): shared
// copies must stay O(1), so their ratio falls as the text grows.
#include <windows.h>

#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/VnMap.h"
#include "foundation/VnString.h"
#include "foundation/VnStringManager.h"

namespace
{
// Volatile, so that the results added to it count as used and the loops are not optimised away.
volatile size_t g_sink = 0;

double Now()
{
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Best of several runs: the machines are shared and noisy.
template <class F>
double Best(F&& run)
{
    double best = 1e30;
    for (int i = 0; i < 5; ++i)
    {
        const double start = Now();
        run();
        const double elapsed = Now() - start;
        if (elapsed < best)
            best = elapsed;
    }
    return best;
}

// Must fold letter case just as FoldEqual does, since keys that compare equal need equal hashes.
// "AB" and "ab" both give 97 * 65599 + 98 = 6363201; longer keys wrap modulo 2^32.
struct FoldHash
{
    size_t operator()(const std::wstring& key) const
    {
        uint32_t h = 0;
        for (wchar_t c : key)
            h = h * 65599u + VnCharLower(c);
        return h;
    }
};

struct FoldEqual
{
    bool operator()(const std::wstring& a, const std::wstring& b) const
    {
        return VnString::CompareNoCase(a.c_str(), b.c_str()) == 0;
    }
};

void CopyBenchmark()
{
    std::printf("copy of a shared text (VnString / std::wstring):\n");
    const int lengths[] = {16, 256, 4096, 65536};
    for (int length : lengths)
    {
        const int copies = 200000;
        const std::wstring wide(static_cast<size_t>(length), L'x');
        // Created once outside the timed loop, so each pass measures only a copy and its
        // destruction.
        const VnString shared(wide.c_str());
        const double vn = Best([&] {
            for (int i = 0; i < copies; ++i)
            {
                VnString copy(shared);
                g_sink = g_sink + static_cast<size_t>(copy.GetLength());
            }
        });
        // The local name std does not hide the namespace: before :: the compiler looks only for
        // namespaces, types and templates. At 16 characters and more the standard string is past
        // its inline buffer, so each copy allocates.
        const double std = Best([&] {
            for (int i = 0; i < copies; ++i)
            {
                std::wstring copy(wide);
                g_sink = g_sink + copy.size();
            }
        });
        std::printf("  %6d characters: ratio %.5f\n", length, vn / std);
    }
}

void AppendBenchmark()
{
    const int count = 1000000;
    // Each run starts with an empty string, so the cost of growing to a million characters is part
    // of the time.
    const double vn = Best([&] {
        VnString s;
        for (int i = 0; i < count; ++i)
            s.AppendChar(static_cast<wchar_t>(L'a' + i % 26));
        g_sink = g_sink + static_cast<size_t>(s.GetLength());
    });
    const double std = Best([&] {
        std::wstring s;
        for (int i = 0; i < count; ++i)
            s.push_back(static_cast<wchar_t>(L'a' + i % 26));
        g_sink = g_sink + s.size();
    });
    std::printf("append one character %d times (VnString / std::wstring): ratio %.3f\n", count, vn / std);
}

void LookupBenchmark()
{
    const int keys = 10000;
    const int rounds = 20;
    std::vector<VnString> names;
    std::vector<VnString> probes; // the same names in another letter case
    for (int i = 0; i < keys; ++i)
    {
        names.push_back(VnString::Formatted(L"Property Name %d", i));
        // 7919 shares no factor with 10000, so the probes visit every key exactly once, in
        // scattered order: i = 2 gives 15838 % 10000 = 5838. The largest product, about 79
        // million, fits an int.
        probes.push_back(VnString::Formatted(L"PROPERTY name %d", (i * 7919) % keys));
    }
    VnStringMap<int> map;
    std::unordered_map<std::wstring, int, FoldHash, FoldEqual> standard;
    for (int i = 0; i < keys; ++i)
    {
        map.SetAt(names[i], i);
        standard[names[i].c_str()] = i;
    }
    // The probes are converted beforehand so that building the wide strings is not timed as part
    // of the lookup.
    std::vector<std::wstring> standardProbes;
    for (const VnString& p : probes)
        standardProbes.emplace_back(p.c_str());
    // Each probe differs from a stored key only in letter case, so both maps must find it, and the
    // results are used without a check. One run makes 200000 lookups.
    const double vn = Best([&] {
        for (int r = 0; r < rounds; ++r)
            for (const VnString& p : probes)
                g_sink = g_sink + static_cast<size_t>(map.Lookup(p)->value);
    });
    const double std = Best([&] {
        for (int r = 0; r < rounds; ++r)
            for (const std::wstring& p : standardProbes)
                g_sink = g_sink + static_cast<size_t>(standard.find(p)->second);
    });
    std::printf("case-folding lookup in %d keys (VnStringMap / std::unordered_map): ratio %.3f\n", keys,
                vn / std);
}
} // namespace

int main()
{
    // The ratios are only printed, not judged: the exit code is 0 whatever they are. A value below
    // 1 means the Vn class was faster.
    CopyBenchmark();
    AppendBenchmark();
    LookupBenchmark();
    return 0;
}
