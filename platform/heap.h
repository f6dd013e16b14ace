// The C heap of a server that runs for months: its settings, made once at start-up
// before any thread exists, and the trim that gives its free pages back when idle.
#pragma once

namespace ostrel {

// Blocks of a megabyte and more are mapped each on its own and unmapped when freed,
// whatever size was freed before. Without this glibc raises its mapping threshold
// after every larger block freed (up to 32 MiB) and lets each thread arena keep up to
// twice that unused at its top, where no trim reaches: a burst of large frames or
// scripts would stay resident for good. Left alone when the operator tunes glibc's
// allocator through GLIBC_TUNABLES.
void SetUpHeap();

// Gives the heap memory that is free but still mapped back to the system (glibc keeps
// it for later allocations otherwise).
void ReturnFreeMemory();

}  // namespace ostrel
