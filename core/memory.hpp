#pragma once
// How freed memory goes back to the system. The agent runs for months between answers of very
// different sizes; memory a large answer needed for a moment must not stay with the process.

namespace smoke {

// Sets the allocator so that large buffers (answer bodies, frames) live in mappings of their own,
// unmapped as soon as they are freed, and free memory at the top of a heap is returned early.
// Called once at start, before threads.
void return_freed_memory_early() noexcept;

// Gives the free pages inside the heaps back now. Many small buffers freed together (a dropped
// recording of thousands of steps) lie below the top of a heap, where trimming the top never reaches.
void return_freed_memory_now() noexcept;

}  // namespace smoke
