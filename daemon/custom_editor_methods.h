// The bus methods of the custom fragment editor: custom_editor_status
// answered at once, the other six deferred to the editor's queue, whose one
// worker serves them in arrival order.
#pragma once

#include <cstddef>

#include "daemon/ubus_reply.h"

KX_UBUS_HANDLER(ubus_handle_custom_editor_status);
KX_UBUS_HANDLER(ubus_handle_custom_editor_files);
KX_UBUS_HANDLER(ubus_handle_custom_editor_get);
KX_UBUS_HANDLER(ubus_handle_custom_editor_generate);
KX_UBUS_HANDLER(ubus_handle_custom_editor_validate);
KX_UBUS_HANDLER(ubus_handle_custom_editor_save);
KX_UBUS_HANDLER(ubus_handle_custom_editor_delete);

// Requests under way at once, and the fragment bytes they hold: past either,
// "busy". Each may run a full check of up to 15 s.
constexpr size_t CUSTOM_EDITOR_QUEUE_REQUESTS = 4;
constexpr size_t CUSTOM_EDITOR_QUEUE_BYTES = 2 * 1024 * 1024;
// The stop: every request under way is answered at once.
void custom_editor_requests_close();
