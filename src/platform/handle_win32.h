#pragma once

#include <windows.h>

#include <memory>

namespace nivro::platform {

struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

// Owns a kernel handle; INVALID_HANDLE_VALUE is taken as none.
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

inline UniqueHandle own_handle(HANDLE h) {
    return UniqueHandle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

}  // namespace nivro::platform
