// Structural subscription filters: the include and exclude lists of
// protocols, transports and security that decide which proxies of a
// subscription a section keeps.
#pragma once

// kind of subscription_filter_validate_list.
enum : int { SUBSCRIPTION_FILTER_PROTOCOL = 0, SUBSCRIPTION_FILTER_TRANSPORT = 1, SUBSCRIPTION_FILTER_SECURITY = 2 };

// Warns about unknown values of a list ("include" or "exclude") and about
// values both included and excluded (exclude wins). Changes nothing.
void subscription_filter_validate_list(const char *list, const char *direction, int kind, const char *opposite,
                                       const char *section);
