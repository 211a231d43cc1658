// The monitored-interface step that ends every health run: counts failing
// cycles per interface and remedy, asks for recovery reloads for structural
// failures, restarts (bounces) interfaces whose probe failed through their
// UCI section, gives an exhausted Premium interface one configuration
// refresh, and reports each interface's failure and recovery once.
#pragma once

// What the step needs from the layers above; installed by the daemon.
struct interface_recovery_hooks {
  // 1 when the interface has a saved Premium import source.
  int (*premium_has_source)(const char *iface) = nullptr;
  // Queues one configuration refresh of the interface and wakes the loop: 0,
  // or -1 when it could not be queued (no Premium state, invalid name, no slot).
  int (*premium_queue_refresh)(const char *iface) = nullptr;
};
void interface_recovery_install_hooks(const interface_recovery_hooks &hooks);

// One run of the step (health worker thread).
void interface_recovery_run();
