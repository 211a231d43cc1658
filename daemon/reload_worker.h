// The reload worker: the thread the reload timer starts with the whole mask
// it took. It handles one primary kind per run after a common preamble
// (ownership of a live sing-box, start-up readiness, the settings snapshot),
// commits the settings snapshot later runs compare against, and puts every
// other requested bit back into the mask.
#pragma once

#include <cstdint>

// The worker's argument; the worker owns and frees it.
struct reload_worker_arg {
  uint32_t generation = 0;
  uint32_t mask = 0;
};

// Thread body (argument: a reload_worker_arg allocated with new).
void *reload_worker_main(void *arg);

// The bits a run of `kind` hands back to the mask: every other kind bit of
// the taken mask, with the recovery causes when 0x200 stays among them.
uint32_t reload_worker_requeue_bits(uint32_t taken, uint32_t kind);

// Whether a recovery mask is DNS-only: its causes hold a DNS cause (0x407)
// and no other.
bool reload_worker_dns_only(uint32_t mask);

// 1 when the runtime would be empty: no enabled UCI section, no enabled
// section in the runtime, no engine and no helper running.
int config_is_empty_baseline();

// 1 when an executable sing-box is installed.
int singbox_binary_present();
// 1 when sing-box was absent at the start of the run and is present now: a
// fresh reload (0x4 after the initial apply, else 0x1) is queued.
int singbox_auto_install_requeue(bool was_absent);

// The WARP interface's internet-detector instance waits for the next
// reload: set when writing it had to be put off (or failed).
void deferred_internet_detector_queue();
// Takes the deferred flag and writes the WARP instance: 0 when nothing was
// deferred or WARP is gone, 1 when written, -1 when writing failed (the flag
// is set again for the next reload).
int deferred_internet_detector_apply();

// Whether a first run has committed a snapshot (tests reset it).
bool reload_worker_initial_apply_done();
void reload_worker_reset_for_tests();
