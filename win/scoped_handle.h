// Owning wrappers for Win32 handles: one template, a traits type per invalid value.
#pragma once

#include "win/windows_api.h"

#include <utility>

namespace win {

// Handles whose invalid value is NULL (process, thread, event, mapping handles).
struct NullHandleTraits {
    static HANDLE InvalidValue() { return nullptr; }
    static void Close(HANDLE handle) { ::CloseHandle(handle); }
};

// Handles whose invalid value is INVALID_HANDLE_VALUE (CreateFileW and friends).
struct FileHandleTraits {
    static HANDLE InvalidValue() { return INVALID_HANDLE_VALUE; }
    static void Close(HANDLE handle) { ::CloseHandle(handle); }
};

template <typename Traits> class ScopedHandle {
public:
    ScopedHandle() = default;
    explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
    ~ScopedHandle() { reset(); }

    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    ScopedHandle(ScopedHandle&& other) noexcept : handle_(other.release()) {}
    ScopedHandle& operator=(ScopedHandle&& other) noexcept {
        reset(other.release());
        return *this;
    }

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != Traits::InvalidValue() && handle_; }

    // Gives up ownership without closing.
    HANDLE release() { return std::exchange(handle_, Traits::InvalidValue()); }

    void reset(HANDLE handle = Traits::InvalidValue()) {
        if (*this) {
            Traits::Close(handle_);
        }
        handle_ = handle;
    }

private:
    HANDLE handle_ = Traits::InvalidValue();
};

using ScopedKernelHandle = ScopedHandle<NullHandleTraits>;
using ScopedFileHandle = ScopedHandle<FileHandleTraits>;

} // namespace win
