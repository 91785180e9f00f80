#pragma once

// Owners for GLib, GTK and WebKit objects: each handle gets one on the line that creates it.

#include <glib-object.h>

#include "core/unique_ptr.h"

namespace lt::desktop {

/// An owned handle freed with `Free` (g_free, g_error_free, g_bytes_unref, ...).
template <class T, auto Free>
using GOwned = UniquePtr<T, Free>;

/// An owned reference to a GObject.
template <class T>
using GRef = GOwned<T, g_object_unref>;

/// Text allocated by GLib.
using GText = GOwned<char, g_free>;
using GErrorPtr = GOwned<GError, g_error_free>;
using GBytesPtr = GOwned<GBytes, g_bytes_unref>;

}  // namespace lt::desktop
