#pragma once
// The cross-module string: another module writes into a VnString of this
// module through this small interface without knowing its buffer layout
// (command-line delivery hands one to the tools module).
#include "foundation/VnString.h"

struct IVnDllString
{
    virtual const wchar_t* GetText() = 0;
    // count -1: measure the text; count < 1 empties; otherwise an
    // exact-size private buffer receives `count` characters.
    virtual void Set(const wchar_t* text, int count) = 0;
    virtual void Empty() = 0;
    virtual wchar_t* GetBuffer(int length, bool keepContent) = 0;
    virtual void ReleaseBuffer(int length) = 0;

protected:
    ~IVnDllString() = default;
};

class VnDllString final : public IVnDllString
{
public:
    explicit VnDllString(VnString* target) : m_target(target) {}

    const wchar_t* GetText() override;
    void Set(const wchar_t* text, int count) override;
    void Empty() override;
    wchar_t* GetBuffer(int length, bool keepContent) override;
    void ReleaseBuffer(int length) override;

    VnString* GetTarget() const { return m_target; }

private:
    VnString* m_target;
};
