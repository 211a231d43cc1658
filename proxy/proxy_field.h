// A proxy option held together with how the source gave it, so that "not
// given", "given empty", "set" and "given but unusable" stay apart; and the
// on/off switches that may also be left unset.
#pragma once

#include <cstdint>
#include <utility>

// The numeric values are the ones change fingerprints and test fixtures
// carry: convert with proxy_field_state_code, never renumber.
enum class proxy_field_state : uint8_t {
  absent = 0,   // the source did not give the option
  empty = 1,    // given empty (or the explicit "none")
  set = 2,      // a usable value is held
  invalid = 3,  // given in an unusable form; the text is kept
};

// Set or invalid: the source gave a value, usable or not, and it is kept.
constexpr bool proxy_field_state_holds_value(proxy_field_state s) {
  return s == proxy_field_state::set || s == proxy_field_state::invalid;
}

template <class T>
struct proxy_field {
  T value{};
  proxy_field_state state = proxy_field_state::absent;

  // Given by the source in any form, even empty or unusable.
  bool present() const { return state != proxy_field_state::absent; }
  bool is_set() const { return state == proxy_field_state::set; }
  bool is_invalid() const { return state == proxy_field_state::invalid; }
  bool has_value() const { return proxy_field_state_holds_value(state); }

  void set(T v) {
    value = std::move(v);
    state = proxy_field_state::set;
  }
  void set_invalid(T v) {
    value = std::move(v);
    state = proxy_field_state::invalid;
  }
  void clear() { *this = proxy_field{}; }

  bool operator==(const proxy_field &) const = default;
};

// A switch a source may turn on, turn off, leave out or give in a form that
// cannot be read (uTLS, ECH).
enum class proxy_toggle : uint8_t {
  unset = 0,
  on = 1,
  off = 2,
  invalid = 3,
};

// The numbers a state or switch had before it was typed. Change fingerprints
// hash these, and fixtures give them, so they must stay 0..3 as listed.
constexpr int32_t proxy_field_state_code(proxy_field_state s) { return static_cast<int32_t>(s); }
constexpr int32_t proxy_toggle_code(proxy_toggle t) { return static_cast<int32_t>(t); }
