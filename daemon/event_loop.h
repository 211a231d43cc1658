// The daemon's event loop plumbing: the signal pipe (SIGHUP, SIGTERM, SIGINT
// and SIGUSR1 write their number as one byte; the loop acts on it) and the
// reload wake-up pipe through which any thread makes the loop look again at
// pending reload reasons, DNS verification and Premium rescan requests, and
// the end of our own nft element loads.
#pragma once

struct uloop_fd;

// What a stop signal (SIGTERM, SIGINT) runs on the loop thread: the orderly
// stop, installed by the start-up before the handlers (daemon_startup.cpp).
using daemon_stop_handler = void (*)();
void daemon_set_stop_handler(daemon_stop_handler stop);

// Holds the stop and reload signals (SIGHUP, SIGTERM, SIGINT, SIGUSR1) of
// the process from its first line on: one that comes before the daemon has
// its handlers waits instead of taking the default action (death in the
// middle of a start-up step, with dnsmasq perhaps still pointed at an
// engine that is gone). Threads started meanwhile keep them held, so they
// are always delivered to the main thread's handlers.
void daemon_signals_hold();
// Lets them through again: a signal held meanwhile is delivered now. A
// one-shot command calls it before its work, the daemon once its handlers
// are installed.
void daemon_signals_release();

// Creates the signal pipe and installs the signal handler, as soon as the
// lock is held, then releases the held signals: a stop requested during
// start-up, also one held since the first line, then sets
// daemon_shutdown_requested and waits in the pipe. 0, or -1 after logging.
int daemon_signals_install();
// Acts on the signals waiting in the pipe as the loop would (a stop runs the
// orderly stop); for start-up steps that see daemon_shutdown_requested
// before the loop runs.
void daemon_handle_pending_signals();
// Creates the wake-up pipe (non-blocking, close-on-exec), registers both read
// ends and publishes the wake-up write end. 0, or -1 after logging (the
// signal pipe stays for the caller's stop).
int daemon_event_loop_setup();

// Async-signal-safe: writes the signal number into the signal pipe.
void daemon_signal_handler(int signo);
// Any thread, also inside a refused allocation (async-signal-safe): asks for
// the orderly stop as a SIGTERM from outside does, by sending the process
// that signal. Before the handlers exist it waits held and starts the stop
// at the first step boundary; once the stop runs it is ignored.
void daemon_request_stop();
void daemon_handle_signal_pipe(uloop_fd *u, unsigned int events);

// Any thread wakes the loop through reload_wakeup_notify (loop_wakeup.h).
void reload_wakeup_cb(uloop_fd *u, unsigned int events);

// Shutdown: ignore the four signals.
void daemon_signals_ignore();
// Shutdown: close the signal pipe; withdraw the wake-up write end (later
// notifications do nothing) and stop watching its read end. The wake-up
// pipe's descriptors stay open until the process exits, so a worker that
// still runs never writes into a descriptor number that was reused, and
// never into a pipe without a reader.
void daemon_event_loop_close_pipes();
