// The managed component table: every component the maintenance pass keeps
// in the state the owner asked for, with its auto_config option, the names
// its messages use and how it is detected on the router.
#pragma once

#include <span>

struct managed_component {
  int index;
  const char *key;           // the state key
  const char *message_name;  // "Opera" in "Opera flag disabled, removing..."
  const char *option;        // the option of kestrelix.auto_config
  const char *state_name;    // the word of the state log lines
};

std::span<const managed_component> managed_component_table();

// Whether the component is installed by the test of the table. For Zapret2
// the init script counts, or (complete) the init script and its UI package.
bool managed_component_detect(int index, bool zapret2_complete);

// Stops the running clients of a helper component (indexes 4, 5, 8, 9)
// before its removal; the runtime that tracks them installs it at start-up.
using managed_helper_stop_fn = void (*)(int index);
void managed_component_set_helper_stop(managed_helper_stop_fn fn);
void managed_component_stop_helpers(int index);
