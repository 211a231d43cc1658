// What the monitors tell the WAN reconciliation beyond a schedule request.
#pragma once

// An interface was deleted: after the next run, run once more later.
void wan_reconcile_note_link_deleted();
