// One call from a command-line process to the running daemon's bus object.
#pragma once

#include "platform/blob.h"
#include "platform/function_ref.h"

enum class daemon_call_status { ok, no_bus, not_registered, failed };

// Calls kestrelix.<method> with `msg` (a blob_buf head, or nullptr for an
// empty message); `on_reply` sees the reply's table body. The connection is
// released before it returns.
daemon_call_status cli_daemon_call(const char *method, const blob_attr *msg, int timeout_ms,
                                   function_ref<void(const blob_attr *reply)> on_reply);
