#include "LargeAlloc.h"

#include <cstdlib>
#include <sys/mman.h>

namespace orvanta {

namespace {
constexpr std::size_t kMapThreshold = kLargeAllocThreshold;
}

void *allocateLarge(std::size_t bytes) {
    if (bytes < kMapThreshold) return std::malloc(bytes ? bytes : 1);
    void *p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Not marked for transparent huge pages: where the kernel compacts
    // memory for marked regions on their first touch (the common "defrag"
    // setting), a fresh image buffer stalled for far longer than its
    // ordinary page faults take (open to first render 2.9 s against 2.2 s).
    return p == MAP_FAILED ? nullptr : p;
}

void freeLarge(void *p, std::size_t bytes) {
    if (!p) return;
    if (bytes < kMapThreshold)
        std::free(p);
    else
        ::munmap(p, bytes);
}

} // namespace orvanta
