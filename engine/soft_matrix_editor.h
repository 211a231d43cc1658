// The soft matrix editor behind the bus methods soft_matrix_*: the catalogue
// reply and the get / validate / set work on the matrix files, which the
// daemon runs for its deferred requests one at a time, in order.
#pragma once

#include "engine/soft_matrix_files.h"
#include "platform/json_ptr.h"

#include <cstdint>
#include <mutex>
#include <string>

enum : uint32_t { SOFT_MATRIX_OP_GET = 0, SOFT_MATRIX_OP_VALIDATE = 1, SOFT_MATRIX_OP_SET = 2 };

json_ptr soft_matrix_error_reply(const char *code, const char *detail);
// Answered at once on the loop thread.
json_ptr soft_matrix_editor_catalog();
// The work of one deferred request (run on the queue worker).
json_ptr soft_matrix_editor_work(uint32_t operation, const SoftMatrixDescriptor &descriptor, const std::string &content);

// Serialises get and set with each other and with the reload worker's
// revision recording. Taken before the matrix mutex, never after it.
std::mutex &soft_matrix_editor_file_mutex();
