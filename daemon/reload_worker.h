// The reload worker: the thread the reload timer starts with the whole mask
// it took. It handles one primary kind per run after a common preamble
// (ownership of a live sing-box, start-up readiness, the settings snapshot),
// commits the settings snapshot later runs compare against, and puts every
// other requested bit back into the mask. A configuration file that does not
// load fails every run that would decide by it, changing nothing.
#pragma once

#include <cstdint>

struct uloop_timeout;

// The worker's argument; the worker owns and frees it.
struct reload_worker_arg {
  uint32_t generation = 0;
  uint32_t mask = 0;
};

// Thread body (argument: a reload_worker_arg allocated with new).
void *reload_worker_main(void *arg);

// The reload timer: takes the whole mask of the queue (reload_queue.h) and
// starts the worker when no other lifecycle work runs; a yield, busy or
// failed start re-arms it.
void reload_timer_cb(uloop_timeout *t);

// The bits a run of `kind` hands back to the mask: every other kind bit of
// the taken mask, with the recovery causes when 0x200 stays among them.
uint32_t reload_worker_requeue_bits(uint32_t taken, uint32_t kind);

// Whether a recovery mask is DNS-only: its causes hold a DNS cause (0x407)
// and no other.
bool reload_worker_dns_only(uint32_t mask);

// 1 when an executable sing-box is installed.
int singbox_binary_present();
// 1 when sing-box was absent at the start of the run and is present now: a
// fresh reload (0x4 after the initial apply, else 0x1) is queued.
int singbox_auto_install_requeue(bool was_absent);

// Whether a first run has committed a snapshot (tests reset it).
bool reload_worker_initial_apply_done();
void reload_worker_reset_for_tests();
