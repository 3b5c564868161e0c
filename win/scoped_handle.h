// Owning wrappers for Win32 handles: one template over a traits type that names the handle's
// type, its invalid value and how it is closed.
#pragma once

#include "win/windows_api.h"

#include <utility>

namespace win {

// Kernel handles whose invalid value is NULL (process, thread, event, mapping handles).
struct NullHandleTraits {
    using Handle = HANDLE;
    static constexpr Handle InvalidValue() { return nullptr; }
    static void Close(Handle handle) { ::CloseHandle(handle); }
};

// Kernel handles whose invalid value is INVALID_HANDLE_VALUE (CreateFileW, snapshots).
struct FileHandleTraits {
    using Handle = HANDLE;
    static Handle InvalidValue() { return INVALID_HANDLE_VALUE; }
    static void Close(Handle handle) { ::CloseHandle(handle); }
};

struct RegistryKeyTraits {
    using Handle = HKEY;
    static constexpr Handle InvalidValue() { return nullptr; }
    static void Close(Handle key) { ::RegCloseKey(key); }
};

// A DLL loaded by the caller (LoadLibraryExW), released when the owner goes.
struct LibraryTraits {
    using Handle = HMODULE;
    static constexpr Handle InvalidValue() { return nullptr; }
    static void Close(Handle module) { ::FreeLibrary(module); }
};

// A view of a file mapping (MapViewOfFile); every view here is only read.
struct MappedViewTraits {
    using Handle = const void*;
    static constexpr Handle InvalidValue() { return nullptr; }
    static void Close(Handle view) { ::UnmapViewOfFile(view); }
};

template <typename Traits> class ScopedHandle {
public:
    using Handle = typename Traits::Handle;

    ScopedHandle() = default;
    explicit ScopedHandle(Handle handle) : handle_(handle) {}
    ~ScopedHandle() { reset(); }

    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    ScopedHandle(ScopedHandle&& other) noexcept : handle_(other.release()) {}
    ScopedHandle& operator=(ScopedHandle&& other) noexcept {
        reset(other.release());
        return *this;
    }

    Handle get() const { return handle_; }
    explicit operator bool() const { return handle_ != Traits::InvalidValue() && handle_; }

    // Gives up ownership without closing.
    Handle release() { return std::exchange(handle_, Traits::InvalidValue()); }

    void reset(Handle handle = Traits::InvalidValue()) {
        if (*this) {
            Traits::Close(handle_);
        }
        handle_ = handle;
    }

private:
    Handle handle_ = Traits::InvalidValue();
};

using ScopedKernelHandle = ScopedHandle<NullHandleTraits>;
using ScopedFileHandle = ScopedHandle<FileHandleTraits>;
using ScopedSnapshot = ScopedHandle<FileHandleTraits>;
using ScopedRegistryKey = ScopedHandle<RegistryKeyTraits>;
using ScopedLibrary = ScopedHandle<LibraryTraits>;
using ScopedMappedView = ScopedHandle<MappedViewTraits>;

// A window's device context, released to the window it came from.
class ScopedWindowDC {
public:
    explicit ScopedWindowDC(HWND window) : window_(window), dc_(::GetDC(window)) {}
    ~ScopedWindowDC() {
        if (dc_ != nullptr) {
            ::ReleaseDC(window_, dc_);
        }
    }
    ScopedWindowDC(const ScopedWindowDC&) = delete;
    ScopedWindowDC& operator=(const ScopedWindowDC&) = delete;

    HDC get() const { return dc_; }
    explicit operator bool() const { return dc_ != nullptr; }

private:
    HWND window_;
    HDC dc_;
};

} // namespace win
