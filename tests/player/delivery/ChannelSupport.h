#pragma once
// The reading side of the command channel as the tests see it: the tools
// module loaded with its product information, a window that receives the
// notifications, and a reader of the records in the ring.
#include <windows.h>

#include <cstdint>
#include <string>

#include "foundation/LoadedTools.h"
#include "foundation/VnString.h"
#include "player/PlayerContract.h"
#include "player/PostString.h"
#include "player/ProductModules.h"
#include "foundation/ToolsInterface.h"
#include "tests/player/delivery/TestSupport.h"

namespace delivery_test
{
struct ReadRecord
{
    uint32_t carrier = 0;
    uint32_t messageType = 0;
    uint32_t sender = 0;
    uint32_t token = 0;
    uint32_t byteCount = 0;
    std::wstring text;
    int size = 0; // bytes the record took in the ring
};

// Reads one record starting at `index`, wrapping at the ring's end.
inline ReadRecord ReadRecordAt(const PostStringBlock& block, int index)
{
    const int ring = post_string::kRingSize;
    auto byteAt = [&](int offset) { return block.ring[(index + offset) % ring]; };
    auto u32At = [&](int offset) {
        return static_cast<uint32_t>(byteAt(offset)) | (static_cast<uint32_t>(byteAt(offset + 1)) << 8) |
               (static_cast<uint32_t>(byteAt(offset + 2)) << 16) |
               (static_cast<uint32_t>(byteAt(offset + 3)) << 24);
    };
    ReadRecord r;
    r.carrier = u32At(0);
    r.messageType = u32At(4);
    r.sender = u32At(8);
    r.token = u32At(12);
    r.byteCount = u32At(16);
    const int units = static_cast<int>(r.byteCount / 2);
    for (int i = 0; i + 1 < units; ++i)
        r.text.push_back(static_cast<wchar_t>(byteAt(20 + 2 * i) | (byteAt(21 + 2 * i) << 8)));
    r.size = 20 + static_cast<int>(r.byteCount);
    return r;
}

// The text a record carries: inline, or read from the file it names (which
// the reader then deletes, as the player does).
inline std::wstring CarriedText(const ReadRecord& record, bool deleteFile = true)
{
    if (record.carrier != post_string::kCarrierFile)
        return record.text;
    const std::wstring text = FromUtf8(ReadFileBytes(record.text));
    if (deleteFile)
        DeleteFileW(record.text.c_str());
    return text;
}

// A message-only window that collects the channel's notifications.
class NotificationWindow
{
public:
    NotificationWindow()
    {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"VnDeliveryTestTarget";
        RegisterClassW(&wc);
        window_ = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  wc.hInstance, nullptr);
    }
    ~NotificationWindow()
    {
        if (window_ != nullptr)
            DestroyWindow(window_);
        UnregisterClassW(L"VnDeliveryTestTarget", GetModuleHandleW(nullptr));
    }
    NotificationWindow(const NotificationWindow&) = delete;
    NotificationWindow& operator=(const NotificationWindow&) = delete;

    HWND Handle() const { return window_; }
    // Takes the next queued notification; false when none is queued.
    bool Take(WPARAM& wParam, LPARAM& lParam)
    {
        MSG message;
        if (!PeekMessageW(&message, window_, player_contract::kPostStringMessage,
                          player_contract::kPostStringMessage, PM_REMOVE))
            return false;
        wParam = message.wParam;
        lParam = message.lParam;
        return true;
    }

private:
    HWND window_ = nullptr;
};

// A top-level window of the player's class, owned by the test thread.
class FakePlayerWindow
{
public:
    FakePlayerWindow()
    {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = player_contract::kMainWindowClass;
        RegisterClassW(&wc);
        window_ = CreateWindowExW(0, player_contract::kMainWindowClass, L"", WS_OVERLAPPED, 0, 0, 10,
                                  10, nullptr, nullptr, wc.hInstance, nullptr);
    }
    ~FakePlayerWindow()
    {
        if (window_ != nullptr)
            DestroyWindow(window_);
        UnregisterClassW(player_contract::kMainWindowClass, GetModuleHandleW(nullptr));
    }
    FakePlayerWindow(const FakePlayerWindow&) = delete;
    FakePlayerWindow& operator=(const FakePlayerWindow&) = delete;

    HWND Handle() const { return window_; }
    bool HasNotification()
    {
        MSG message;
        return PeekMessageW(&message, window_, player_contract::kPostStringMessage,
                            player_contract::kPostStringMessage, PM_REMOVE) != FALSE;
    }

private:
    HWND window_ = nullptr;
};

inline VnString PlayerChannelName()
{
    return VnString::Concat(VnString(player_contract::kCommandChannelBaseName),
                            VnString(player_contract::kCommandChannelSuffix));
}

// Loads the tools-module stand-in from the test program's folder and sets up
// its product information, with the user-data folder (and so the temporary
// files) inside a scratch folder and the log in it; unloads at the end.
class LoadedToolsModule
{
public:
    explicit LoadedToolsModule(bool withProductInfo = true)
        : userData_(scratch_.Path() + L"UserData\\"),
          log_(scratch_.Path() + L"tools.log"),
          userDataTarget_(L"VN_TOOLS_USERDATA", userData_.c_str()),
          logTarget_(L"VN_TOOLS_LOG", log_.c_str())
    {
        loaded_ = LoadToolsModule(VnString(ProgramFolder().c_str()));
        if (loaded_ && withProductInfo)
        {
            IVnProductInfo* info = VnLoadedTools()->GetProductInfo(true);
            BSTR error = SysAllocString(L"");
            loaded_ = info != nullptr && info->Initialize(L"", &error, 0, 0);
            SysFreeString(error);
        }
    }
    ~LoadedToolsModule() { UnloadProductModules(false); }
    LoadedToolsModule(const LoadedToolsModule&) = delete;
    LoadedToolsModule& operator=(const LoadedToolsModule&) = delete;

    bool Loaded() const { return loaded_; }
    // Creates the temporary folder (and the user-data folder around it).
    void MakeTempFolder() const
    {
        CreateDirectoryW(userData_.c_str(), nullptr);
        CreateDirectoryW(temp_.c_str(), nullptr);
    }
    const std::wstring& TempFolder() const { return temp_; }
    const std::wstring& LogPath() const { return log_; }
    // Files with the temporary-file extension left in the temporary folder.
    int PostFileCount() const
    {
        int count = 0;
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW((temp_ + L"*.pmd").c_str(), &data);
        if (find == INVALID_HANDLE_VALUE)
            return 0;
        do
            ++count;
        while (FindNextFileW(find, &data));
        FindClose(find);
        return count;
    }

private:
    ScratchFolder scratch_{L"tools"};
    std::wstring userData_;
    std::wstring temp_ = userData_ + L"Temp\\";
    std::wstring log_;
    ScopedEnvironment userDataTarget_;
    ScopedEnvironment logTarget_;
    bool loaded_ = false;
};
} // namespace delivery_test
