#pragma once
// Typed argument record of Format and of the log routine. The tools module's
// logger reads the same 16-byte layout: the type at offset 0, the payload at 8.
#include <cstddef>
#include <cstdint>
#include <type_traits>

class VnString;

struct FormatArg
{
    enum Type : uint32_t
    {
        kNone = 0,
        kUtf8 = 1,    // const char*, zero-terminated, read as UTF-8
        kWide = 2,    // const wchar_t*, zero-terminated
        kString = 3,  // const VnString*
        kInt = 4,     // signed 64-bit (pointers travel this way too)
        kDouble = 5,
    };

    uint32_t type = kNone;
    uint32_t reserved = 0;
    union Payload
    {
        int64_t integer;
        double real;
        const char* utf8;
        const wchar_t* wide;
        const VnString* string;
        uint64_t raw;
    } payload{0};

    // Implicit forms so that callers can pass plain values to Format:
    // s.Format(L"%s: %d", name, count). Integers of every width travel as
    // signed 64-bit, pointers as their address.
    FormatArg() = default;
    template <class T>
        requires(std::is_integral_v<T>)
    FormatArg(T value) : type(kInt) { payload.integer = static_cast<int64_t>(value); }
    FormatArg(double value) : type(kDouble) { payload.real = value; }
    FormatArg(const char* text) : type(kUtf8) { payload.utf8 = text; }
    FormatArg(const wchar_t* text) : type(kWide) { payload.wide = text; }
    FormatArg(const VnString& text) : type(kString) { payload.string = &text; }
    FormatArg(const void* p) : type(kInt)
    {
        payload.integer = static_cast<int64_t>(reinterpret_cast<uintptr_t>(p));
    }

    static FormatArg None() { return FormatArg{}; }
    static FormatArg Int(int64_t value) { FormatArg a; a.type = kInt; a.payload.integer = value; return a; }
    static FormatArg Double(double value) { FormatArg a; a.type = kDouble; a.payload.real = value; return a; }
    static FormatArg Utf8(const char* text) { FormatArg a; a.type = kUtf8; a.payload.raw = 0; a.payload.utf8 = text; return a; }
    static FormatArg Wide(const wchar_t* text) { FormatArg a; a.type = kWide; a.payload.raw = 0; a.payload.wide = text; return a; }
    static FormatArg String(const VnString& text) { FormatArg a; a.type = kString; a.payload.raw = 0; a.payload.string = &text; return a; }
    static FormatArg Pointer(const void* p) { return Int(static_cast<int64_t>(reinterpret_cast<uintptr_t>(p))); }
};

static_assert(sizeof(FormatArg) == 16, "FormatArg is a 16-byte record");
static_assert(offsetof(FormatArg, type) == 0, "type at offset 0");
static_assert(offsetof(FormatArg, payload) == 8, "payload at offset 8");
