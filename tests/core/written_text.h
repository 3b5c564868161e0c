// What a writing function leaves in a TextWriter of a given capacity, for the text tests.
#pragma once

#include "core/text_writer.h"

#include <cstddef>
#include <string>
#include <vector>

namespace test_text {

template <typename F> std::string Written(F&& write, std::size_t capacity = 4096) {
    std::vector<char> buffer(capacity);
    core::TextWriter out(buffer);
    write(out);
    return std::string(out.View());
}

} // namespace test_text
