// The DNS benchmark's controller and bus methods: one job at a time on a
// worker thread, its state shared with the handlers under one mutex (the
// progress counters, pid and cancel flag as atomics), the result handed back
// through a completion pipe that the event loop reads.
#pragma once

#include "platform/ubus_client.h"

// 1 while a benchmark or pair test runs (the probe the daemon installs
// behind dns_benchmark_is_running, worker_slot.h).
int dns_benchmark_job_running();
// Shutdown: cancels a running job (kills its temporary sing-box after the
// identity check, joins the worker), forgets every result and closes the pipe.
void dns_benchmark_stop();

int ubus_handle_dns_benchmark_start(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *method,
                                    const blob_attr *msg);
int ubus_handle_dns_benchmark_status(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *method,
                                     const blob_attr *msg);
int ubus_handle_dns_benchmark_pair_test(ubus_context *ctx, ubus_object *obj, ubus_request_data *req,
                                        const char *method, const blob_attr *msg);
int ubus_handle_dns_benchmark_apply(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *method,
                                    const blob_attr *msg);
int ubus_handle_dns_benchmark_cancel(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *method,
                                     const blob_attr *msg);
int ubus_handle_dns_benchmark_ack(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *method,
                                  const blob_attr *msg);
