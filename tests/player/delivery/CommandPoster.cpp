// Posts numbered command lines through the real command channel from a process
// of its own: vn_command_poster <tag> <count> <start event name>.
// Waits for the named event, then posts "/CXWS/test/<tag>/<n> " followed by a
// run of 'x' whose length varies with n (every 16th text is long enough to
// travel through a temporary file). Exit code 0 when every record was posted.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "foundation/VnString.h"
#include "player/PlayerContract.h"
#include "player/PostString.h"
#include "player/ProductModules.h"

std::wstring PosterText(const std::wstring& tag, int n)
{
    wchar_t head[64];
    swprintf(head, 64, L"/CXWS/test/%ls/%04d ", tag.c_str(), n);
    const size_t padding = (n % 16 == 15) ? 140 : static_cast<size_t>(n % 40);
    return std::wstring(head) + std::wstring(padding, L'x');
}

int wmain(int argc, wchar_t** argv)
{
    if (argc < 4)
        return 2;
    const std::wstring tag = argv[1];
    const int count = _wtoi(argv[2]);

    wchar_t self[2080];
    const DWORD n = GetModuleFileNameW(nullptr, self, 2080);
    std::wstring folder(self, n);
    folder = folder.substr(0, folder.find_last_of(L'\\') + 1);
    if (!LoadToolsModule(VnString(folder.c_str())))
        return 3;

    HANDLE start = OpenEventW(SYNCHRONIZE, FALSE, argv[3]);
    if (start == nullptr)
        return 4;
    WaitForSingleObject(start, 30000);
    CloseHandle(start);

    int failures = 0;
    {
        const VnString channel = VnString::Concat(VnString(player_contract::kCommandChannelBaseName),
                                                  VnString(player_contract::kCommandChannelSuffix));
        CPostString poster(channel, false);
        for (int i = 0; i < count; ++i)
        {
            const VnString text(PosterText(tag, i).c_str());
            bool posted = false;
            for (int attempt = 0; attempt < 1000 && !posted; ++attempt)
            {
                HWND window = FindWindowW(player_contract::kMainWindowClass, nullptr);
                posted = poster.Post(window, text);
                if (!posted)
                    Sleep(10);
            }
            if (!posted)
                ++failures;
        }
    }
    UnloadProductModules(false);
    return failures == 0 ? 0 : 1;
}
