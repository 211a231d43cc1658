// The soft matrix editor behind the bus methods soft_matrix_*: the catalogue
// reply, the get / validate / set work on the matrix files, and the one queue
// worker (1 MiB stack) that serves deferred requests in order and hands its
// replies back to the event loop through a pipe.
#pragma once

#include "engine/soft_matrix_files.h"
#include "platform/json_ptr.h"

#include <cstdint>
#include <mutex>
#include <string>

struct ubus_context;
struct ubus_request_data;

enum : uint32_t { SOFT_MATRIX_OP_GET = 0, SOFT_MATRIX_OP_VALIDATE = 1, SOFT_MATRIX_OP_SET = 2 };

json_ptr soft_matrix_error_reply(const char *code, const char *detail);
// Answered at once on the loop thread.
json_ptr soft_matrix_editor_catalog();
// The work of one deferred request (run on the queue worker).
json_ptr soft_matrix_editor_work(uint32_t operation, const SoftMatrixDescriptor &descriptor, const std::string &content);

// Defers the request and queues its work: 0, or 9 when nothing could be
// deferred (shutting down, another bus context, no pipe).
int soft_matrix_editor_submit(ubus_context *ctx, ubus_request_data *req, uint32_t operation,
                              const SoftMatrixDescriptor &descriptor, std::string content);

// Serialises get and set with each other and with the reload worker's
// revision recording. Taken before the matrix mutex, never after it.
std::mutex &soft_matrix_editor_file_mutex();

// Closes the queue, waits for its worker to go idle, answers and frees every
// queued request and closes its self-pipe.
void soft_matrix_editor_queue_shutdown();
