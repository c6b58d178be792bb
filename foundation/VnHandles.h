#pragma once
// Small owners of system resources: a kernel handle, an event, a critical
// section and its guard, and a system string (BSTR). Each releases what it
// holds exactly once; none of them can be copied, handles and strings can be
// moved.
#include <windows.h>
#include <oleauto.h>

#include <utility>

// Owns one kernel handle. Null and INVALID_HANDLE_VALUE both count as "none"
// (CreateFileW and CreateNamedPipeW report failure with the latter).
class VnHandle
{
public:
    VnHandle() = default;
    explicit VnHandle(HANDLE handle) : handle_(handle) {}
    ~VnHandle() { Close(); }

    VnHandle(const VnHandle&) = delete;
    VnHandle& operator=(const VnHandle&) = delete;
    VnHandle(VnHandle&& other) noexcept : handle_(other.Release()) {}
    VnHandle& operator=(VnHandle&& other) noexcept
    {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }

    static bool IsValid(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

    HANDLE Get() const { return handle_; }
    bool IsValid() const { return IsValid(handle_); }
    explicit operator bool() const { return IsValid(); }

    // Gives up ownership without closing.
    HANDLE Release() { return std::exchange(handle_, nullptr); }

    // Closes the held handle and takes `handle` instead.
    void Reset(HANDLE handle = nullptr)
    {
        const HANDLE old = std::exchange(handle_, handle);
        if (IsValid(old) && old != handle)
            CloseHandle(old);
    }

    // Closes the held handle; the result of CloseHandle, or false when none was held.
    bool Close()
    {
        const HANDLE old = std::exchange(handle_, nullptr);
        return IsValid(old) && CloseHandle(old) != FALSE;
    }

private:
    HANDLE handle_ = nullptr;
};

// An unnamed event owned like any other handle.
class VnEvent : public VnHandle
{
public:
    VnEvent() = default;

    // Replaces (and closes) any held event with a new one; true on success.
    bool Create(bool manualReset, bool initiallySignalled)
    {
        Reset(CreateEventW(nullptr, manualReset ? TRUE : FALSE, initiallySignalled ? TRUE : FALSE, nullptr));
        return IsValid();
    }

    bool Set() const { return IsValid() && SetEvent(Get()) != FALSE; }
    bool ResetSignal() const { return IsValid() && ResetEvent(Get()) != FALSE; }
};

// A critical section that lives exactly as long as its owner.
class VnCriticalSection
{
public:
    VnCriticalSection() { InitializeCriticalSection(&section_); }
    ~VnCriticalSection() { DeleteCriticalSection(&section_); }

    VnCriticalSection(const VnCriticalSection&) = delete;
    VnCriticalSection& operator=(const VnCriticalSection&) = delete;

    CRITICAL_SECTION* Get() { return &section_; }

private:
    CRITICAL_SECTION section_;
};

// Holds a critical section from construction to destruction. A null section
// is allowed and guards nothing.
class VnCriticalSectionGuard
{
public:
    explicit VnCriticalSectionGuard(CRITICAL_SECTION* section) : section_(section)
    {
        if (section_ != nullptr)
            EnterCriticalSection(section_);
    }
    explicit VnCriticalSectionGuard(VnCriticalSection& section) : VnCriticalSectionGuard(section.Get()) {}
    ~VnCriticalSectionGuard()
    {
        if (section_ != nullptr)
            LeaveCriticalSection(section_);
    }

    VnCriticalSectionGuard(const VnCriticalSectionGuard&) = delete;
    VnCriticalSectionGuard& operator=(const VnCriticalSectionGuard&) = delete;

private:
    CRITICAL_SECTION* section_;
};

// Owns one system string: the allocated strings the tools module hands out
// are freed here with SysFreeString.
class VnSysString
{
public:
    VnSysString() = default;
    explicit VnSysString(BSTR text) : text_(text) {}
    ~VnSysString() { Free(); }

    VnSysString(const VnSysString&) = delete;
    VnSysString& operator=(const VnSysString&) = delete;
    VnSysString(VnSysString&& other) noexcept : text_(std::exchange(other.text_, nullptr)) {}
    VnSysString& operator=(VnSysString&& other) noexcept
    {
        if (this != &other)
        {
            Free();
            text_ = std::exchange(other.text_, nullptr);
        }
        return *this;
    }

    BSTR Get() const { return text_; }
    // The text, or an empty text when none is held (a null BSTR is an empty string).
    const wchar_t* Text() const { return text_ != nullptr ? text_ : L""; }
    bool IsEmpty() const { return text_ == nullptr || text_[0] == L'\0'; }

    // Frees what is held and hands out the slot for an out-parameter.
    BSTR* Receive()
    {
        Free();
        return &text_;
    }

    // Frees the held string (when there is one) and clears the holder.
    void Free()
    {
        if (text_ != nullptr)
        {
            SysFreeString(text_);
            text_ = nullptr;
        }
    }

private:
    BSTR text_ = nullptr;
};
