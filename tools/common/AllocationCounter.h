#pragma once
// Counts the heap allocations of the whole program it is linked into: the
// file AllocationCounter.cpp replaces the global operator new and delete.
// For the test and benchmark programs that check that a path allocates
// nothing.

// Allocations made through operator new so far, by every thread.
long AllocationCount();
