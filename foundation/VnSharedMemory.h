#pragma once
// A named block of memory backed by the paging file, mapped into this
// process. Every module and process that opens the same name sees the same
// bytes. The block neither knows nor initialises its contents: a newly
// created block is all zero bytes, and its users judge it by what it holds.
#include <windows.h>

#include <cstdint>

#include "foundation/VnString.h"

class VnSharedMemory
{
public:
    // Creates the block, or opens it when one of that name exists already
    // (the two are not told apart). An empty name makes no block at all.
    VnSharedMemory(const VnString& name, uint32_t size);
    virtual ~VnSharedMemory();

    VnSharedMemory(const VnSharedMemory&) = delete;
    VnSharedMemory& operator=(const VnSharedMemory&) = delete;

    // The start of the mapped view, or null: the block is usable only when
    // this is non-null.
    void* GetView() const { return view_; }
    const VnString& GetName() const { return name_; }
    // True while the file-mapping object is held (only together with a view).
    bool HasMapping() const { return mapping_ != nullptr; }

private:
    VnString name_;
    HANDLE mapping_ = nullptr;
    void* view_ = nullptr;
};
