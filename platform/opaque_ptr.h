// The owner of an object whose type and release belong to a higher layer than
// the record that holds it: whoever creates the object hands its release
// function along, so the holder never names it.
#pragma once

#include <memory>

template <typename T>
struct opaque_release {
  void (*release)(T *object) = nullptr;
  void operator()(T *object) const {
    if (release) release(object);
  }
};
template <typename T>
using opaque_ptr = std::unique_ptr<T, opaque_release<T>>;
