// A small pipe server that the link tests start as a separate process, so the
// pipe client is exercised against a real server end in another process. It
// is a test peer, not part of the driver: plain Win32 and the standard library.
//
//   --name <text>          pipe name after "\\.\pipe\" (required)
//   --create-delay <ms>    create the pipe only after this delay
//   --never-create         never create the pipe (exit after --lifetime)
//   --lifetime <ms>        the process ends after this long whatever happens (default 60000)
//   --byte-mode            create a byte-type pipe instead of a message-type one
//   --busy <ms>            hold the only instance with an internal client for <ms>
//                          (0: for the whole lifetime), so clients see ERROR_PIPE_BUSY
//   --no-drain <ms>        after the client connects, read nothing for <ms>
//                          (0: never read; the process ends when the client goes)
//   --in-buffer <bytes>    input buffer size of the pipe (default 65536)
//   --reply <spec>         reply to the next message; repeat the switch for a
//                          sequence; the last one repeats. Specs: vnipc (a valid
//                          start reply, the default), echo, none, hex:<bytes>,
//                          file:<path>, fill:<count>, level (the client's
//                          impersonation level as text)
//   --reply-delay <ms>     wait this long before each reply
//   --messages <n>         exit once <n> messages have been answered
//   --connections <n>      serve this many clients one after another (default 1)
//   --ready <event>        set this named event once the pipe accepts clients
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace
{
struct Options
{
    std::wstring name;
    DWORD createDelayMs = 0;
    bool neverCreate = false;
    DWORD lifetimeMs = 60000;
    bool byteMode = false;
    bool busy = false;
    DWORD busyMs = 0;
    bool noDrain = false;
    DWORD noDrainMs = 0;
    DWORD inBuffer = 65536;
    std::vector<std::wstring> replies;
    DWORD replyDelayMs = 0;
    long messages = 0;
    long connections = 1;
    std::wstring readyEvent;
};

const char kStartReply[] =
    "<VNIPC version=\"1.0\">\r\n"
    "<Item Name=\"Result\">1</Item>\r\n"
    "<Item Name=\"Version\">2</Item>\r\n"
    "<Item Name=\"TargetLatencyMS\">50</Item>\r\n"
    "<Item Name=\"Zone\">0</Item>\r\n"
    "</VNIPC>\r\n";

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "link test pipe server: %s (error %lu)\n", what, GetLastError());
    ExitProcess(2);
}

DWORD ToMs(const wchar_t* text) { return static_cast<DWORD>(std::wcstoul(text, nullptr, 10)); }

Options Parse(int argc, wchar_t** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i)
    {
        std::wstring a = argv[i];
        auto next = [&]() -> const wchar_t* {
            if (i + 1 >= argc)
                Fail("switch without its value");
            return argv[++i];
        };
        if (a == L"--name") o.name = next();
        else if (a == L"--create-delay") o.createDelayMs = ToMs(next());
        else if (a == L"--never-create") o.neverCreate = true;
        else if (a == L"--lifetime") o.lifetimeMs = ToMs(next());
        else if (a == L"--byte-mode") o.byteMode = true;
        else if (a == L"--busy") { o.busy = true; o.busyMs = ToMs(next()); }
        else if (a == L"--no-drain") { o.noDrain = true; o.noDrainMs = ToMs(next()); }
        else if (a == L"--in-buffer") o.inBuffer = ToMs(next());
        else if (a == L"--reply") o.replies.push_back(next());
        else if (a == L"--reply-delay") o.replyDelayMs = ToMs(next());
        else if (a == L"--messages") o.messages = std::wcstol(next(), nullptr, 10);
        else if (a == L"--connections") o.connections = std::wcstol(next(), nullptr, 10);
        else if (a == L"--ready") o.readyEvent = next();
        else Fail("unknown switch");
    }
    if (o.name.empty())
        Fail("--name is required");
    if (o.replies.empty())
        o.replies.push_back(L"vnipc");
    return o;
}

int HexDigit(wchar_t c)
{
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    Fail("bad hex digit in a reply");
}

std::string ImpersonationLevelText(HANDLE pipe)
{
    if (!ImpersonateNamedPipeClient(pipe))
        return "impersonate-failed";
    std::string text = "no-token";
    HANDLE token = nullptr;
    if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token))
    {
        SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
        DWORD size = 0;
        if (GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof level, &size))
            text = level == SecurityAnonymous        ? "anonymous"
                   : level == SecurityIdentification ? "identification"
                   : level == SecurityImpersonation  ? "impersonation"
                                                     : "delegation";
        CloseHandle(token);
    }
    RevertToSelf();
    return text;
}

// The bytes of one reply, or false for "send nothing".
bool MakeReply(const std::wstring& spec, const std::string& received, HANDLE pipe, std::string& out)
{
    out.clear();
    if (spec == L"none")
        return false;
    if (spec == L"vnipc")
        out = kStartReply;
    else if (spec == L"echo")
        out = received;
    else if (spec == L"level")
        out = ImpersonationLevelText(pipe);
    else if (spec.rfind(L"hex:", 0) == 0)
    {
        std::wstring hex = spec.substr(4);
        if (hex.size() % 2 != 0)
            Fail("odd hex reply");
        for (size_t i = 0; i < hex.size(); i += 2)
            out.push_back(static_cast<char>(HexDigit(hex[i]) * 16 + HexDigit(hex[i + 1])));
    }
    else if (spec.rfind(L"file:", 0) == 0)
    {
        std::ifstream file(spec.substr(5).c_str(), std::ios::binary);
        if (!file)
            Fail("reply file not readable");
        out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    else if (spec.rfind(L"fill:", 0) == 0)
    {
        // Byte i is 'a' + i mod 26, so a test can tell which part of a reply it got.
        unsigned long count = std::wcstoul(spec.c_str() + 5, nullptr, 10);
        for (unsigned long i = 0; i < count; ++i)
            out.push_back(static_cast<char>('a' + i % 26));
    }
    else
        Fail("unknown reply spec");
    return true;
}

// One whole message; false when the client has gone.
bool ReadMessage(HANDLE pipe, bool byteMode, std::string& message)
{
    message.clear();
    char chunk[65536];
    for (;;)
    {
        DWORD got = 0;
        BOOL ok = ReadFile(pipe, chunk, sizeof chunk, &got, nullptr);
        message.append(chunk, got);
        if (ok)
            return true;
        if (GetLastError() != ERROR_MORE_DATA || byteMode)
            return false;
    }
}

bool WriteAll(HANDLE pipe, const std::string& bytes)
{
    DWORD written = 0;
    return WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
}

// Waits without reading until the client closes its end (or forever).
void WaitForClientToLeave(HANDLE pipe)
{
    for (;;)
    {
        DWORD available = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr))
            return;
        Sleep(20);
    }
}

void SignalReady(const Options& o)
{
    if (o.readyEvent.empty())
        return;
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, o.readyEvent.c_str());
    if (!ready)
        Fail("ready event not found");
    SetEvent(ready);
    CloseHandle(ready);
}
} // namespace

int wmain(int argc, wchar_t** argv)
{
    const Options o = Parse(argc, argv);

    // Nothing this peer does may outlive its test: a watchdog ends the process.
    std::thread([ms = o.lifetimeMs] {
        Sleep(ms);
        ExitProcess(3);
    }).detach();

    if (o.neverCreate)
    {
        SignalReady(o);
        Sleep(INFINITE);
    }
    if (o.createDelayMs > 0)
        Sleep(o.createDelayMs);

    const std::wstring fullName = L"\\\\.\\pipe\\" + o.name;
    const DWORD type = o.byteMode ? (PIPE_TYPE_BYTE | PIPE_READMODE_BYTE)
                                  : (PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE);
    HANDLE pipe = CreateNamedPipeW(fullName.c_str(), PIPE_ACCESS_DUPLEX, type | PIPE_WAIT, 1, 65536,
                                   o.inBuffer, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE)
        Fail("CreateNamedPipeW");

    if (o.busy)
    {
        // Occupy the only instance with a client of our own.
        HANDLE hold = CreateFileW(fullName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        if (hold == INVALID_HANDLE_VALUE)
            Fail("internal client");
        if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED)
            Fail("ConnectNamedPipe (busy)");
        SignalReady(o);
        if (o.busyMs == 0)
            Sleep(INFINITE);
        Sleep(o.busyMs);
        CloseHandle(hold);
        DisconnectNamedPipe(pipe);
    }
    else
        SignalReady(o);

    long answered = 0;
    for (long connection = 0; connection < o.connections; ++connection)
    {
        if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED)
            Fail("ConnectNamedPipe");
        if (o.noDrain)
        {
            if (o.noDrainMs == 0)
            {
                WaitForClientToLeave(pipe);
                break;
            }
            Sleep(o.noDrainMs);
        }
        std::string message, reply;
        while (ReadMessage(pipe, o.byteMode, message))
        {
            const std::wstring& spec = o.replies[std::min<size_t>(answered, o.replies.size() - 1)];
            if (o.replyDelayMs > 0)
                Sleep(o.replyDelayMs);
            if (MakeReply(spec, message, pipe, reply) && !WriteAll(pipe, reply))
                break;
            ++answered;
            if (o.messages > 0 && answered >= o.messages)
            {
                // Let the client collect the last reply before the pipe goes away.
                FlushFileBuffers(pipe);
                CloseHandle(pipe);
                return 0;
            }
        }
        DisconnectNamedPipe(pipe);
    }
    CloseHandle(pipe);
    return 0;
}
