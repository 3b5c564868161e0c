// The composer's memory: one block committed at install time with VirtualAlloc, outside every
// heap, and split into the header, the sections' bodies, the report's text and the text a
// rescue assembles. After a failure it is only handed out, never allocated.
#pragma once

#include <cstddef>
#include <span>

namespace crash {

class ReportArena {
public:
    struct Sizes {
        std::size_t header, sections, text, rescue;
    };

    // Commits the block; false when the system refuses it. Once only.
    bool Reserve(const Sizes& sizes);

    std::span<char> Header() const { return header_; }
    std::span<char> Text() const { return text_; }
    std::span<char> Rescue() const { return rescue_; }

    // The next `size` bytes of the sections' room, or as many as are left.
    std::span<char> TakeSectionRoom(std::size_t size);
    // Gives all of the sections' room back, for a header composed anew.
    void ReturnSectionRoom() { sectionsUsed_ = 0; }

private:
    std::span<char> header_, sections_, text_, rescue_;
    std::size_t sectionsUsed_ = 0;
};

} // namespace crash
