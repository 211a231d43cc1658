// What a routing section and the configuration say about a subscription
// request: the six header values (section first, then the engine defaults or
// the whitelist settings) and the section's structural filter.
#pragma once

#include "proxy/subscription_filters.h"
#include "proxy/subscription_request.h"

struct config_record;
struct section_record;

// Each value: the section's own option when non-empty, else the engine
// option of the same name. A NULL section leaves the options as they are.
void subscription_options_for_section(SubscriptionOptions *options, const section_record *section,
                                      const config_record *config);
// The whitelist settings first, the engine options second.
void subscription_options_apply_global(SubscriptionOptions *options, const config_record *config);
void subscription_options_init_whitelist(SubscriptionOptions *options, const config_record *config);
// The six lists of the section (borrowed); all unset for "bootstrap-whitelist"
// or no section.
SubscriptionFilter subscription_filter_from_section(const section_record *section);
