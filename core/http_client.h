// The HTTP client: process-wide set-up of libcurl. Requests, transports and
// downloads build on it.
#pragma once

void http_global_init();
void http_global_cleanup();
