#include "foundation/VnSharedMemory.h"

VnSharedMemory::VnSharedMemory(const VnString& name, uint32_t size)
{
    if (name.IsEmpty())
        return;
    name_ = name;
    // No security attributes: the block is for this user's processes. An
    // existing block of the name is opened rather than created.
    mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size,
                                  name_.c_str());
    if (!mapping_)
        return;
    view_ = MapViewOfFile(mapping_, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
    // A block that another process made first under the name keeps the size
    // it was made with, which may be less than this caller writes: such a
    // view is not used.
    MEMORY_BASIC_INFORMATION region{};
    if (view_ && (VirtualQuery(view_, &region, sizeof region) == 0 || region.RegionSize < size))
    {
        UnmapViewOfFile(view_);
        view_ = nullptr;
    }
    if (!view_)
    {
        CloseHandle(mapping_);
        mapping_ = nullptr;
    }
}

VnSharedMemory::~VnSharedMemory()
{
    if (view_)
        UnmapViewOfFile(view_);
    if (mapping_)
        CloseHandle(mapping_);
}
