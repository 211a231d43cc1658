// The reload queue: one atomic 32-bit mask of reload reasons that any thread
// ORs bits into (the reload timer that takes the whole mask and starts the
// worker lives with the worker, reload_worker.h), and the completion poll
// that collects the worker's published outcome on the loop thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

struct uloop_timeout;

// Reason bits (`reload_reason`).
constexpr uint32_t RELOAD_REASON_FULL = 0x1;
constexpr uint32_t RELOAD_REASON_LISTS = 0x2;
constexpr uint32_t RELOAD_REASON_FORCED_FULL = 0x4;
constexpr uint32_t RELOAD_REASON_ENGINE = 0x8;
constexpr uint32_t RELOAD_REASON_SINGBOX = 0x10;
constexpr uint32_t RELOAD_REASON_SUBSCRIPTIONS = 0x20;
constexpr uint32_t RELOAD_REASON_FORCE_LISTS = 0x40;
constexpr uint32_t RELOAD_REASON_AUTO_INSTALL = 0x80;
constexpr uint32_t RELOAD_REASON_SECTIONS_AUTOLOAD = 0x100;
constexpr uint32_t RELOAD_REASON_RECOVERY = 0x200;
constexpr uint32_t RELOAD_REASON_ROLLBACK = 0x400;
constexpr uint32_t RELOAD_REASON_SECTIONS_MISSING = 0x800;
constexpr uint32_t RELOAD_REASON_DNS_CATALOG = 0x1000;
constexpr uint32_t RELOAD_REASON_KINDS = 0x1fff;

// Causes of a recovery reload, carried in bits 16..26 of the mask.
constexpr int RELOAD_CAUSE_SHIFT = 16;
constexpr uint32_t RELOAD_CAUSE_ALL = 0x7ff;
constexpr uint32_t RELOAD_CAUSE_BOOTSTRAP_DNS = 0x1;
constexpr uint32_t RELOAD_CAUSE_MAIN_DNS = 0x2;
constexpr uint32_t RELOAD_CAUSE_DNSMASQ = 0x4;
constexpr uint32_t RELOAD_CAUSE_SINGBOX_DOWN = 0x8;
constexpr uint32_t RELOAD_CAUSE_BAD_INTERFACE = 0x10;
constexpr uint32_t RELOAD_CAUSE_EMPTY_CONFIG = 0x20;
constexpr uint32_t RELOAD_CAUSE_INTERNET_RESTORED = 0x40;
constexpr uint32_t RELOAD_CAUSE_POST_RELOAD_CHECK = 0x80;
constexpr uint32_t RELOAD_CAUSE_CLASH_API = 0x100;
constexpr uint32_t RELOAD_CAUSE_UNSPECIFIED = 0x200;
constexpr uint32_t RELOAD_CAUSE_DNS_RETURN = 0x400;
constexpr uint32_t RELOAD_CAUSE_DNS = 0x407;

// Reload timer periods (milliseconds).
constexpr int RELOAD_DELAY_START = 100;
constexpr int RELOAD_DELAY_REQUEST = 500;
constexpr int RELOAD_DELAY_BUSY = 2000;
constexpr int RELOAD_DELAY_YIELD = 100;
constexpr int RELOAD_DELAY_START_FAILED = 30000;
constexpr int RELOAD_COMPLETION_POLL_MS = 1000;

std::atomic<uint32_t> &reload_reason_mask();

// The name of the first set bit in the order 0x400, 0x4, 0x200, 0x40, 0x2,
// 0x1, 0x8, 0x10, 0x20, 0x80, 0x800, 0x100, 0x1000; "Config rebuild" when
// none is set.
const char *reload_reason_name(uint32_t bits);
// The primary kind a worker handles: the first set bit in the order 0x400,
// 0x4, 0x200, 0x40, 0x800, 0x100, 0x1, 0x8, 0x2, 0x20, 0x10, 0x80, 0x1000;
// 0 when none.
uint32_t reload_reason_primary(uint32_t mask);

// Any thread: OR the bits into the mask and wake the loop.
void daemon_request_reload(uint32_t bits);
// Any thread: request a recovery reload with causes (0 means 0x200).
void daemon_request_dns_recovery(uint32_t causes);
// Loop thread: OR the bits and arm the reload timer at the nominal delay.
void reload_request_on_loop(uint32_t bits, int delay_ms);
// Arms the reload timer (loop thread).
void reload_timer_arm(int delay_ms);

// DNS causes (0x407) of the recovery reload the worker runs; set by the
// worker, taken by the completion poll.
std::atomic<uint32_t> &reload_causes_in_flight();
// 1 when the causes in flight, or the mask's causes while it holds 0x200,
// contain a DNS cause.
int reload_dns_recovery_pending();

// The lists-update progress state: the last missing-lists hash the health
// worker queued a forced lists update for (0 = none).
std::atomic<uint64_t> &lists_update_missing_hash();
void lists_update_state_reset();

// 1 when the marker singbox_stopped or health_suspended is present.
int daemon_runtime_paused();
// 1 with "sing-box manually stopped" or "health suspended (sing-box down)".
int daemon_runtime_block_reason(std::string *out);
// 1 when the (non-zero) value was stored, 0 when it is 0 or already held.
int atomic_store_if_changed(std::atomic<uint64_t> &cell, uint64_t value);
// A marker of the form "<count>\n<reason>": count 0 when absent; reason at
// most 511 characters without trailing CR/LF (and at most size - 1).
int runtime_marker_read_count(int marker, int *count, std::string *reason, size_t size);
// 1 when the flag needs_recovery or verification_requested is set.
int dns_verification_pending();

// The reload worker's outcome, published before the slot's done flag.
constexpr int RELOAD_MODE_NORMAL = 0;
constexpr int RELOAD_MODE_BASELINE = 1;
constexpr int RELOAD_MODE_ESCALATED = 2;
struct reload_outcome_t {
  std::atomic<uint32_t> kind{0};
  std::atomic<int32_t> result{-1};
  std::atomic<int> cancelled{0};
  std::atomic<int> mode{RELOAD_MODE_NORMAL};
  std::atomic<int> runtime_changed{0};
  std::atomic<int32_t> auto_install_retry_ms{0};
};
reload_outcome_t &reload_outcome();

// Finished reloads, the time of the last one and whether it failed (for the
// bus `status`); all three change only when the completion poll collects a
// reload, so a reload in flight never shows as failed.
uint64_t reload_count();
int64_t reload_last_time();
bool reload_last_failed();

// The reload worker's last step: publishes the result and finishes its slot.
void reload_worker_finish(uint32_t generation, int result);

void reload_completion_poll_cb(uloop_timeout *t);

// Test support.
void reload_queue_reset_for_tests();
