/*
 * Loads and frees one module, keeping its handle in module_. Load starts with Free, so a holder
 * never has two modules and a failed load leaves it empty.
 */
#include "foundation/VnLoadLibrary.h"

#include <cerrno>
#include <cstdio>

#include "foundation/VnBuffer.h"
#include "foundation/VnLog.h"
#include "foundation/VnString.h"

namespace
{
void PrintFailure(const wchar_t* file, int runtimeErrno)
{
    const int size = VnString::UTF8Length(file);
    VnBuffer utf8;
    char* text = reinterpret_cast<char*>(utf8.Reserve(size));
    VnString::ToUTF8(file, text, -1, size);
    printf("\n\nERROR in VnLoadLibrary: errno=%d, file=%s\n\n", runtimeErrno, text);
}
} // namespace

bool VnLoadLibrary::Load(const wchar_t* file, uint32_t flags)
{
    Free();
    if (file == nullptr || file[0] == L'\0')
        return false;
    // The holder's own bit is masked out because LoadLibraryExW must see only its own flags.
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
    // Cleared whatever FreeLibrary returned, so a second Free gives FALSE and does not drop
    // another reference.
    module_ = nullptr;
    return freed;
}
