#include "foundation/VnLoadLibrary.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "foundation/VnLog.h"

namespace
{
void PrintFailure(const wchar_t* file, int runtimeErrno)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, file, -1, nullptr, 0, nullptr, nullptr);
    std::unique_ptr<char[]> utf8(new char[size > 0 ? size : 1]);
    if (size <= 0 || WideCharToMultiByte(CP_UTF8, 0, file, -1, utf8.get(), size, nullptr, nullptr) <= 0)
        utf8[0] = '\0';
    printf("\n\nERROR in VnLoadLibrary: errno=%d, file=%s\n\n", runtimeErrno, utf8.get());
}
} // namespace

bool VnLoadLibrary::Load(const wchar_t* file, uint32_t flags)
{
    Free();
    if (file == nullptr || file[0] == L'\0')
        return false;
    module_ = LoadLibraryExW(file, nullptr, flags & ~kLogFailure);
    if (module_ != nullptr)
        return true;

    // Both are read before anything else can change them.
    const DWORD error = GetLastError();
    const int runtimeErrno = errno;
    if ((flags & kLogFailure) != 0)
        LogMessage(L"VnLoadLibrary", L"Loading %s failed, error: %d",
                   {FormatArg::Wide(file), FormatArg::Int(static_cast<int64_t>(error))});
    PrintFailure(file, runtimeErrno);
    return false;
}

BOOL VnLoadLibrary::Free()
{
    if (module_ == nullptr)
        return FALSE;
    const BOOL freed = FreeLibrary(module_);
    module_ = nullptr;
    return freed;
}
