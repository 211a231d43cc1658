// The reload worker: the thread the reload timer starts with the whole mask
// it took. It handles one primary kind per run and puts the other requested
// bits back into the mask. The apply pipeline it drives is not part of this
// build yet, so every kind fails after the shared bookkeeping.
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
