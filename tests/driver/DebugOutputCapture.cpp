/*
 * Turns the exceptions raised by debug output into a list of text lines. The handler is a plain
 * function and reaches its object only through the static pointer, so the constructor sets that
 * pointer before it registers the handler and the destructor undoes the two in reverse order. The
 * pointer holds one object, so captures must not overlap.
 */
#include "DebugOutputCapture.h"

namespace
{
constexpr DWORD kNarrowPrint = 0x40010006; // DBG_PRINTEXCEPTION_C
constexpr DWORD kWidePrint = 0x4001000A;   // DBG_PRINTEXCEPTION_WIDE_C

std::string Narrow(const wchar_t* text)
{
    std::string out;
    for (; *text != L'\0'; ++text)
        out.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
    return out;
}
} // namespace

DebugOutputCapture* DebugOutputCapture::s_active = nullptr;

DebugOutputCapture::DebugOutputCapture() : m_threadId(GetCurrentThreadId())
{
    s_active = this;
    m_handler = AddVectoredExceptionHandler(1, &DebugOutputCapture::Handler);
}

DebugOutputCapture::~DebugOutputCapture()
{
    if (m_handler != nullptr)
        RemoveVectoredExceptionHandler(m_handler);
    s_active = nullptr;
}

LONG CALLBACK DebugOutputCapture::Handler(EXCEPTION_POINTERS* pointers)
{
    const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
    DebugOutputCapture* capture = s_active;
    // Passing over other threads leaves m_lines a single writer. Element 1 is the text and may be
    // read only if two parameters came.
    if (capture == nullptr || GetCurrentThreadId() != capture->m_threadId
        || record->NumberParameters < 2)
        return EXCEPTION_CONTINUE_SEARCH;
    const auto text = record->ExceptionInformation[1];
    if (record->ExceptionCode == kNarrowPrint && text != 0)
        capture->Record(reinterpret_cast<const char*>(text), false);
    else if (record->ExceptionCode == kWidePrint && text != 0)
        capture->Record(Narrow(reinterpret_cast<const wchar_t*>(text)), true);
    return EXCEPTION_CONTINUE_SEARCH;
}

void DebugOutputCapture::Record(std::string text, bool wide)
{
    // An echo is dropped once: wide "a", narrow "a", narrow "a" records two lines.
    if (!wide && !m_wideEcho.empty() && text == m_wideEcho)
    {
        m_wideEcho.clear();
        return;
    }
    m_wideEcho = wide ? text : std::string();
    m_lines.push_back(std::move(text));
}

bool DebugOutputCapture::ContainsInOrder(const std::vector<std::string>& expected) const
{
    std::size_t next = 0;
    for (const std::string& line : m_lines)
        if (next < expected.size() && line == expected[next])
            ++next;
    return next == expected.size();
}
