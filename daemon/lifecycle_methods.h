// The lifecycle bus methods' loop side: the poll of the stop/restore worker.
#pragma once

struct uloop_timeout;

void stop_singbox_poll_cb(uloop_timeout *t);
