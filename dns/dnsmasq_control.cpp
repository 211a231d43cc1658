// Control of the platform's dnsmasq service (see dnsmasq_control.h).
#include "dns/dnsmasq_control.h"

std::atomic<int> dnsmasq_service_timeout{15};
