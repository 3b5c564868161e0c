#include "crash/report/report_arena.h"

#include "win/windows_api.h"

#include <algorithm>

namespace crash {

bool ReportArena::Reserve(const Sizes& sizes) {
    const std::size_t total = sizes.header + sizes.sections + sizes.text + sizes.rescue;
    char* block = static_cast<char*>(
        ::VirtualAlloc(nullptr, total, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (block == nullptr) {
        return false;
    }
    header_ = {block, sizes.header};
    sections_ = {header_.data() + sizes.header, sizes.sections};
    text_ = {sections_.data() + sizes.sections, sizes.text};
    rescue_ = {text_.data() + sizes.text, sizes.rescue};
    return true;
}

std::span<char> ReportArena::TakeSectionRoom(std::size_t size) {
    const std::size_t left = sections_.size() - sectionsUsed_;
    const std::span<char> room = sections_.subspan(sectionsUsed_, std::min(size, left));
    sectionsUsed_ += room.size();
    return room;
}

} // namespace crash
