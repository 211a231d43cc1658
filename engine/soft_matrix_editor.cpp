// The soft matrix editor is not part of this build yet: no queue exists.
#include "engine/soft_matrix_editor.h"

#include "core/unavailable.h"

void soft_matrix_editor_queue_shutdown() { feature_unavailable("soft_matrix", "the soft matrix editor"); }
