// The system's list of processes and threads (NtQuerySystemInformation), read into address space
// reserved beforehand and committed only as it is read: after a failure it uses no heap. Under
// Wine one request to the server gives it, where Toolhelp32 maps and unmaps its snapshot for
// every thread it steps through.
#pragma once

#include "win/windows_api.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace win {

class SystemProcessList {
public:
    // Room for the list of a large system (tens of thousands of threads).
    static constexpr std::size_t kReserve = 8 * 1024 * 1024;

    // `firstCommit`: how much is committed for the first read; more as the system asks for it.
    explicit constexpr SystemProcessList(std::size_t firstCommit = 256 * 1024)
        : firstCommit_(firstCommit) {}
    SystemProcessList(const SystemProcessList&) = delete;
    SystemProcessList& operator=(const SystemProcessList&) = delete;
    ~SystemProcessList();

    // Reserves the address space and finds the query (which takes the loader's lock), unless
    // done before; false when either fails.
    bool Reserve();

    // The list as the system gives it now (see core/system/process_list.h), valid until the
    // next call; empty when it cannot be read or does not fit the reserve.
    std::span<const std::uint8_t> Read();

private:
    std::size_t firstCommit_;
    std::uint8_t* base_ = nullptr;
    std::size_t committed_ = 0;
    LONG(NTAPI* query_)(int, void*, ULONG, ULONG*) = nullptr;
};

} // namespace win
