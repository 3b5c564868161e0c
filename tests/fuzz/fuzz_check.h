// The fuzz targets' check: a broken property ends the run, which libFuzzer reports with the input.
#pragma once

#include <cstdlib>

namespace fuzz {

inline void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

} // namespace fuzz
