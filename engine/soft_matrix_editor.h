// The soft matrix editor's request queue as the shutdown sees it.
#pragma once

// Closes the queue, waits for its worker to go idle, answers and frees every
// queued request and closes its self-pipe.
void soft_matrix_editor_queue_shutdown();
