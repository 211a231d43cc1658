// A callback a function only calls before it returns: a reference to the
// caller's callable (a lambda, a function) in two words, with no copy, no
// allocation and no destructor, where a std::function would add all three
// and a manager for each lambda type. The callable must outlive the call
// that takes it, as one written in the argument list does; never keep a
// function_ref beyond that call. Made from nullptr it is empty and tests
// false.
//
//   int for_each_entry(const char *dir, function_ref<bool(const char *name)> take);
//   for_each_entry(dir, [&](const char *name) { return names.insert(name).second; });
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

template <class Signature>
class function_ref;

template <class T>
struct function_ref_is_std_function : std::false_type {};
template <class Signature>
struct function_ref_is_std_function<std::function<Signature>> : std::true_type {};

template <class R, class... Args>
class function_ref<R(Args...)> {
 public:
  function_ref(std::nullptr_t) noexcept {}

  // A function (or a lambda without captures) by its address; any other
  // callable by reference. An empty std::function makes an empty reference.
  template <class F, std::enable_if_t<!std::is_same_v<std::remove_cvref_t<F>, function_ref> &&
                                          std::is_invocable_r_v<R, F &, Args...>,
                                      int> = 0>
  function_ref(F &&f) noexcept {
    if constexpr (std::is_convertible_v<F, R (*)(Args...)>) {
      R (*fn)(Args...) = f;
      if (!fn) return;
      callable_ = reinterpret_cast<void *>(fn);
      call_ = call_function;
    } else {
      if constexpr (function_ref_is_std_function<std::remove_cvref_t<F>>::value)
        if (!f) return;
      callable_ = const_cast<void *>(static_cast<const void *>(std::addressof(f)));
      call_ = call_object<std::remove_reference_t<F>>;
    }
  }

  R operator()(Args... args) const { return call_(callable_, std::forward<Args>(args)...); }
  explicit operator bool() const noexcept { return call_ != nullptr; }

 private:
  static R call_function(void *fn, Args... args) {
    return reinterpret_cast<R (*)(Args...)>(fn)(std::forward<Args>(args)...);
  }
  template <class F>
  static R call_object(void *object, Args... args) {
    return std::invoke(*static_cast<F *>(object), std::forward<Args>(args)...);
  }

  void *callable_ = nullptr;
  R (*call_)(void *, Args...) = nullptr;
};
