// What a piece of work costs in memory: the most the heap held above what
// it held when the work began, counting every thread's blocks. A cost test
// holds the peak of crafted input beside the peak of benign input of the
// same size. Watched through the sanitizer's allocator (it reports every
// block handed out and given back), so only an AddressSanitizer build
// measures; elsewhere heap_peak_measured() is false and the test skips.
#pragma once

#include <cstddef>
#include <functional>

bool heap_peak_measured();
size_t heap_peak_of(const std::function<void()> &work);
