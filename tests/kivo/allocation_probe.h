// Watches the sizes passed to operator new in the test program, so a test can show
// that no buffer was allocated for a frame the library refuses.
#pragma once

#include <cstddef>

namespace ostrel::kivo_test {

void ResetLargestAllocation();
std::size_t LargestAllocation();

}  // namespace ostrel::kivo_test
