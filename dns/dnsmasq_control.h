// Control of the platform's dnsmasq service.
#pragma once

#include <atomic>

// Seconds a dnsmasq restart may take; settings.timeout_dnsmasq_restart
// (5..300) replaces the initial 15.
extern std::atomic<int> dnsmasq_service_timeout;
