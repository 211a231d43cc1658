// Recording the DNS runtime right after the engine (re)started with a new
// configuration: the live file becomes the applied runtime, and a dns-main
// cycle waiting for its pair to run is acknowledged against it.
#pragma once

// Reads the live file and records it. 1 when it could be read, else 0.
int dns_recovery_record_applied_runtime();
