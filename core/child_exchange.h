// One exchange with a helper program that reads a request on its standard
// input and answers on its standard output: started in a process group of
// its own without copying the daemon, the request written and the answer
// read without ever blocking, within a deadline of the environment's clock
// and a cancel test, and the whole group stopped when it has to end early.
// Callers turn the outcome into their own messages.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct child_exchange_request {
  std::vector<std::string> argv;  // argv[0]: the program's path
  // The child's environment ("NAME=value"); none: the daemon's own.
  std::optional<std::vector<std::string>> environment;
  std::string input;             // written to standard input, which then closes
  bool capture_stderr = true;    // else standard error goes to /dev/null
  size_t output_max = 0;         // bytes kept per stream; more is a failure
  int timeout_ms = 0;            // from the start of the exchange
  // A child still running when the exchange ends early gets SIGTERM and
  // this pause before SIGKILL; 0 kills it at once.
  int stop_grace_ms = 0;
  // Whether a child that closes its input before reading all of the request
  // has simply read what it wanted (true) or failed the exchange (false).
  bool broken_pipe_ends_input = false;
  std::function<bool()> cancel;  // asked on every pass; true ends the exchange
};

enum class child_exchange_error {
  none,
  pipes,        // the pipes could not be made
  spawn,        // no process could be created
  channel,      // the pipes could not be made non-blocking
  send,         // writing the request failed
  broken_pipe,  // the child closed its input early (when that is a failure)
  read_out,     // reading standard output failed (ENOMEM: its memory was refused)
  read_err,     // reading standard error failed (ENOMEM: its memory was refused)
  out_too_large,  // standard output grew past output_max
  err_too_large,  // standard error grew past output_max
  poll,         // waiting for the pipes failed
  wait,         // the child could not be waited for
};

struct child_exchange_result {
  bool exited = false;      // the child ended by itself; `status` is its wait status
  int status = 0;
  bool exec_failed = false;  // the program could not be run (reported as exit 127)
  bool timed_out = false;
  bool cancelled = false;
  child_exchange_error error = child_exchange_error::none;
  int error_number = 0;  // errno of a failed system call, where there was one
  std::string out, err;
};

child_exchange_result child_exchange_run(const child_exchange_request &request);

// Writes without raising SIGPIPE in the daemon when the reader is gone: the
// signal is blocked on this thread for the write and a pending one is taken
// back. As write(2), with EPIPE for a reader that left.
ssize_t write_no_sigpipe(int fd, const char *data, size_t length);
