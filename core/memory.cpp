#include "core/memory.hpp"

#include <malloc.h>

namespace smoke {

void return_freed_memory_early() noexcept {
    // A fixed threshold: glibc would otherwise raise it after each large buffer is freed (up to
    // 32 MiB), so the next large answers land in a heap and stay with the process after they are
    // freed. Measured by benchmarks/large_answer_bench: 50 to 100 MB kept after three 200 MB
    // answers without this, 2 MB with it; trimming the heaps after each answer gained nothing more.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

void return_freed_memory_now() noexcept { ::malloc_trim(0); }

}  // namespace smoke
