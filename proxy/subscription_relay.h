// Translation relay pages: a subscription fetched through a web-page
// translation service comes back as HTML; the relay check turns it back into
// a plain body.
#pragma once

#include <string>

// The relay service's host.
constexpr const char *SUBSCRIPTION_RELAY_HOST = "translate.yandex.ru";

int subscription_url_is_relay_host(const char *url);
// 0 when nothing was to be done or the body was replaced; 4 or 611 with an
// error text otherwise.
int subscription_extract_relay_page(const char *transfer_url, std::string *body, const char *log_label,
                                    std::string *error);

// 1 when the URL, normalised, is http(s) and not already on the relay host.
int subscription_url_relay_eligible(const char *url);
