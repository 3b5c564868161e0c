#include "win/process_list.h"

#include "win/nt_internals.h"

#include <algorithm>

namespace win {
namespace {

constexpr std::size_t kCommitStep = 64 * 1024;

} // namespace

SystemProcessList::~SystemProcessList() {
    if (base_ != nullptr) {
        ::VirtualFree(base_, 0, MEM_RELEASE);
    }
}

bool SystemProcessList::Reserve() {
    if (base_ != nullptr && query_ != nullptr) {
        return true;
    }
    if (base_ == nullptr) {
        base_ = static_cast<std::uint8_t*>(
            ::VirtualAlloc(nullptr, kReserve, MEM_RESERVE, PAGE_NOACCESS));
    }
    query_ = WIN_FIND_NT_FUNCTION(::GetModuleHandleW(L"ntdll.dll"), NtQuerySystemInformation);
    return base_ != nullptr && query_ != nullptr;
}

std::span<const std::uint8_t> SystemProcessList::Read() {
    if (base_ == nullptr || query_ == nullptr) {
        return {};
    }
    std::size_t want = std::max(committed_, firstCommit_);
    // The list may grow between a call that asks for more room and the next.
    for (int attempt = 0; attempt < 4 && want <= kReserve; ++attempt) {
        if (want > committed_) {
            if (::VirtualAlloc(base_, want, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
                return {};
            }
            committed_ = want;
        }
        ULONG returned = 0;
        const LONG status =
            query_(kSystemProcessInformation, base_, static_cast<ULONG>(committed_), &returned);
        if (status >= 0) {
            return {base_, returned > 0 && returned <= committed_ ? returned : committed_};
        }
        if (status != kStatusInfoLengthMismatch) {
            return {};
        }
        const std::size_t needed = std::max<std::size_t>(returned, committed_ * 2);
        want = (needed + kCommitStep) / kCommitStep * kCommitStep;
    }
    return {};
}

} // namespace win
