#pragma once

#include <memory>

namespace lt {

/// A deleter made from a C library's release function; null pointers are never passed to it.
template <auto Free>
struct FreeWith {
    template <class T>
    void operator()(T* p) const noexcept {
        if (p)
            Free(p);
    }
};

/// A C object owned through its release function: `UniquePtr<EVP_CIPHER_CTX,
/// EVP_CIPHER_CTX_free>`, `UniquePtr<GError, g_error_free>`.
template <class T, auto Free>
using UniquePtr = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace lt
