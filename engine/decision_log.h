// The log lines of one engine-selection decision, written by the emitter that
// acts on it.
#pragma once

#include "engine/decision_trace.h"
#include "proxy/proxy_config.h"

void proxy_orchestrator_log_decision(const ProxyConfig *proxy, const char *tag, const char *section,
                                     const char *description, const DecisionTrace &trace);
