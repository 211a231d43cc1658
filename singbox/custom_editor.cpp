// The custom fragment editor is not part of this build yet: no queue exists.
#include "singbox/custom_editor.h"

#include "core/unavailable.h"

void custom_editor_queue_shutdown() { feature_unavailable("custom_editor", "the custom fragment editor"); }
