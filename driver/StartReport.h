#pragma once
// What the last start did, for the diagnostics log: how it came by its link
// and how its format exchange ended. start and SendFormat fill it at the
// points where they decide, on the host thread that holds the host-call
// lock; the stream never reads it. How a fresh link went, step by step, is
// the link's own record (LastLink).
#include <windows.h>

#include <cstdint>

// How start came by its link.
enum class StartLink
{
    notTried, // start ended before it reached the link (no buffers)
    kept,     // the link an earlier start made was still there
    fresh,    // a fresh Connect ran, in start or again in the format exchange
};

// How far the format exchange went.
enum class FormatExchange
{
    notSent,    // no format message was written
    unanswered, // written; no readable reply came within the limit
    refused,
    notUnderstood, // the reply was no answer to a format
    tooLong,       // the reply was longer than a reply may be (read away whole)
    accepted,
};

struct StartReport
{
    // The starts that went past the check for a running stream, this one
    // included. A start that finds its stream running leaves the report as
    // it is: a caller sees by this count whether its start made a report.
    uint32_t number = 0;
    StartLink link = StartLink::notTried;
    FormatExchange format = FormatExchange::notSent;
    // When the format's reply came, or its wait ended (local time).
    SYSTEMTIME formatAnsweredAt = {};
    // Replies the kept link still owed from the last stream when this start
    // began (0: none, and nothing was waited for), whether they came, how
    // long the start waited for them and when that wait ended.
    uint32_t owedReplies = 0;
    bool owedRepliesCame = false;
    uint32_t owedWaitMs = 0;
    SYSTEMTIME owedWaitEndedAt = {};

    // The report of a start that has just gone past that check: counted,
    // nothing decided yet.
    void Begin()
    {
        const uint32_t next = number + 1;
        *this = StartReport();
        number = next;
    }
};
