#pragma once
// Ownership of GLib and GMime objects, and GMime's one-time start.
#include <glib-object.h>
#include <glib.h>

#include <memory>

namespace bm::mail {

template <typename T>
struct GObjectUnref {
  void operator()(T* object) const {
    if (object) g_object_unref(object);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

struct GFree {
  void operator()(void* memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

// Starts GMime once per process; every GMime call comes after it.
void initMime();
}  // namespace bm::mail
