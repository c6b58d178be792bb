// What a benchmark's measurements come to, as its exit code says it, and the
// end of each row that has a goal, as bench/run.sh reads it.
#pragma once

#include <cstdio>

namespace bench
{
// Exit codes: every goal met; a goal missed; a section that measured nothing
// (the player or the driver did not run).
enum class Outcome
{
    met = 0,
    missed = 1,
    failed = 2,
};

inline Outcome Worse(Outcome a, Outcome b) { return a > b ? a : b; }

inline Outcome OfGoal(bool met) { return met ? Outcome::met : Outcome::missed; }

// The end of a goal row: "(goal met: SECTION/ROW)" or "(goal missed:
// SECTION/ROW)". SECTION is the argument that measures the row again; ROW
// names the row within it, without spaces.
struct GoalTag
{
    char text[96];

    GoalTag(const char* section, const char* row, bool met)
    {
        std::snprintf(text, sizeof text, "   (goal %s: %s/%s)", met ? "met" : "missed", section, row);
    }
};
} // namespace bench
