#pragma once

#include <glib-object.h>

#include <memory>

namespace nivro::shell {

// Owners for GLib handles: every reference taken is dropped exactly once.
struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
template <class T>
using gobject_ptr = std::unique_ptr<T, GObjectUnref>;

// Takes a reference of its own (for objects the caller does not own).
template <class T>
gobject_ptr<T> retain(T* p) {
    if (p) g_object_ref(p);
    return gobject_ptr<T>(p);
}

struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};
using gchar_ptr = std::unique_ptr<gchar, GFree>;

struct GErrorFree {
    void operator()(GError* e) const {
        if (e) g_error_free(e);
    }
};
using gerror_ptr = std::unique_ptr<GError, GErrorFree>;

struct GVariantUnref {
    void operator()(GVariant* v) const {
        if (v) g_variant_unref(v);
    }
};
using gvariant_ptr = std::unique_ptr<GVariant, GVariantUnref>;

struct GBytesUnref {
    void operator()(GBytes* b) const {
        if (b) g_bytes_unref(b);
    }
};
using gbytes_ptr = std::unique_ptr<GBytes, GBytesUnref>;

}  // namespace nivro::shell
