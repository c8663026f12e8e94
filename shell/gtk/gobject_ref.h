// GObjectRef<T>: the one owner of a GObject reference in the GTK backend.
//
//   auto pixbuf = GObjectRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(...));  // a *_new result
//   auto menu = GObjectRef<GtkWidget>::sink(gtk_menu_new());                        // a floating widget
//   auto context = GObjectRef<JSCContext>::ref(jsc_value_get_context(value));     // a borrowed object
//
// Move-only; the reference is dropped when the holder goes. GObjects are not thread-safe to
// finalize in general: drop a holder on the main thread (or release() it on purpose).
#pragma once

#include <glib-object.h>

#include <utility>

namespace shell::gtk {

template <class T>
class GObjectRef {
public:
    GObjectRef() = default;
    // Takes over a reference the caller already owns; null gives an empty holder.
    [[nodiscard]] static GObjectRef adopt(T* object) { return GObjectRef(object); }
    // Adds a reference of its own to an object someone else owns.
    [[nodiscard]] static GObjectRef ref(T* object) {
        if (object) g_object_ref(object);
        return GObjectRef(object);
    }
    // Takes a floating reference (a new widget), or adds one when the object is not floating.
    [[nodiscard]] static GObjectRef sink(T* object) {
        if (object) g_object_ref_sink(object);
        return GObjectRef(object);
    }

    GObjectRef(GObjectRef&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    GObjectRef& operator=(GObjectRef&& other) noexcept {
        if (this != &other) reset(std::exchange(other.m_object, nullptr));
        return *this;
    }
    GObjectRef(GObjectRef const&) = delete;
    GObjectRef& operator=(GObjectRef const&) = delete;
    ~GObjectRef() { reset(); }

    [[nodiscard]] T* get() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    // Drops the held reference and holds `adopted` (a reference the caller owned) instead.
    void reset(T* adopted = nullptr) {
        if (T* old = std::exchange(m_object, adopted)) g_object_unref(old);
    }
    // Gives the reference up without dropping it.
    [[nodiscard]] T* release() { return std::exchange(m_object, nullptr); }

private:
    explicit GObjectRef(T* object) : m_object(object) {}
    T* m_object = nullptr;
};

}  // namespace shell::gtk
