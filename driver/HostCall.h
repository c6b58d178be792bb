#pragma once
// What the one frame of every host call (CVantorASIODriver::Enter) needs to
// know of the call: its name (for the log and for the text of a call that
// ended by an exception), whether it takes the host-call lock, and how its
// log line names its answer.
#include <optional>

// Whether the call changes the stream: it holds the host-call lock from its
// first line to its return, and its log lines are built and written under
// that lock as well, so that they read the driver as the call left it.
// Queries take no lock and never wait.
enum class Serialised
{
    no,
    yes,
};

// How a logged call's line names its answer.
enum class Answer
{
    code,   // "<call> -> <result code>"
    truth,  // "<call> -> ASIOTrue" or "ASIOFalse"
    inCallText, // the call's text alone, which already holds the answer
    unlogged, // no line: calls hosts make every cycle
};

// Whether "failure: <text>" follows a call that recorded a failure: only for
// the calls that record their own (and for any call an exception ended).
enum class FailureLine
{
    none,
    whenRecorded,
};

struct HostCall
{
    const wchar_t* name;
    Serialised serialised = Serialised::no;
    Answer answer = Answer::code;
    FailureLine failure = FailureLine::none;
    // What the host gets when an exception ended the call; without a value,
    // the result code the failure was recorded with.
    std::optional<long> answerIfThrown = std::nullopt;
};

// What a logged call left, for the lines around its own.
struct CallEnd
{
    long result;
    // A reason was recorded by the call and still stands.
    bool failureRecorded;
};

// No further lines.
struct NoLines
{
    void operator()(const CallEnd&) const {}
};

// Nothing before the call.
struct NoOpening
{
    void operator()() const {}
};

// The call's line is its name alone.
struct CallName
{
};
