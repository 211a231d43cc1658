// The owner of one group of rarely given proxy record fields, held out of
// line so that a record pays for a group only when it uses it (a large
// subscription keeps tens of thousands of records alive at once).
#pragma once

#include <memory>

// Empty until written. Reading an empty group through a const owner gives a
// shared default-constructed T, so readers never allocate; access through a
// non-const owner allocates the group first. Copies are deep and an empty
// group equals one that holds the default, so a record keeps plain value
// semantics. T needs a default constructor and operator==.
template <class T>
class proxy_group {
 public:
  proxy_group() = default;
  proxy_group(const proxy_group &other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  proxy_group(proxy_group &&) noexcept = default;
  proxy_group &operator=(const proxy_group &other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
    return *this;
  }
  proxy_group &operator=(proxy_group &&) noexcept = default;
  ~proxy_group() = default;

  const T *operator->() const { return value_ ? value_.get() : &fallback(); }
  const T &operator*() const { return *operator->(); }
  T *operator->() { return &held(); }
  T &operator*() { return held(); }

  // True when the group has been allocated (written or read through a
  // non-const owner).
  bool allocated() const { return value_ != nullptr; }
  // Frees a group that holds nothing but the defaults, so that a reader that
  // went through a non-const owner leaves no empty group behind.
  void drop_if_default() {
    if (value_ && *value_ == fallback()) value_.reset();
  }

  friend bool operator==(const proxy_group &a, const proxy_group &b) { return *a == *b; }

 private:
  T &held() {
    if (!value_) value_ = std::make_unique<T>();
    return *value_;
  }
  // Held on the heap: as a static object each group's default would sit,
  // constant-initialised, in the program file's writable data.
  static const T &fallback() {
    static const std::unique_ptr<const T> value = std::make_unique<const T>();
    return *value;
  }

  std::unique_ptr<T> value_;
};
