// Subscription request options and filters taken from a section and the
// configuration record.
#include "config/subscription_section.h"

#include "config/config_record.h"
#include "config/section_record.h"
#include "config/section_utils.h"

namespace {

const char *first_of(const config_text &a, const config_text &b) {
  const char *value = text_value(a);
  return value ? value : text_value(b);
}

}  // namespace

void subscription_options_for_section(SubscriptionOptions *options, const section_record *section,
                                      const config_record *config) {
  if (!options || !section) return;
  static const config_text none;
  auto engine = [&](const config_text config_record::*field) -> const config_text & {
    return config ? config->*field : none;
  };
  SubscriptionHeaderValues values;
  values.user_agent = first_of(section->subscription_user_agent, engine(&config_record::subscription_user_agent));
  values.hwid = first_of(section->subscription_hwid, engine(&config_record::subscription_hwid));
  values.device_model =
      first_of(section->subscription_device_model, engine(&config_record::subscription_device_model));
  values.device_os = first_of(section->subscription_device_os, engine(&config_record::subscription_device_os));
  values.os_version = first_of(section->subscription_os_version, engine(&config_record::subscription_os_version));
  values.app_version =
      first_of(section->subscription_app_version, engine(&config_record::subscription_app_version));
  subscription_options_apply_headers(options, values);
}

void subscription_options_apply_global(SubscriptionOptions *options, const config_record *config) {
  if (!options || !config) return;
  SubscriptionHeaderValues values;
  values.user_agent = first_of(config->whitelist_subscription_user_agent, config->subscription_user_agent);
  values.hwid = first_of(config->whitelist_subscription_hwid, config->subscription_hwid);
  values.device_model = first_of(config->whitelist_subscription_device_model, config->subscription_device_model);
  values.device_os = first_of(config->whitelist_subscription_device_os, config->subscription_device_os);
  values.os_version = first_of(config->whitelist_subscription_os_version, config->subscription_os_version);
  values.app_version = first_of(config->whitelist_subscription_app_version, config->subscription_app_version);
  subscription_options_apply_headers(options, values);
}

void subscription_options_init_whitelist(SubscriptionOptions *options, const config_record *config) {
  subscription_options_init(options);
  if (!options || !config) return;
  subscription_options_apply_global(options, config);
  options->log_label = "whitelist_proxy";
}

SubscriptionFilter subscription_filter_from_section(const section_record *section) {
  SubscriptionFilter filter;
  if (!section || section->uci_name == "bootstrap-whitelist") return filter;
  filter.include_protocols = text_value(section->subscription_include_protocols);
  filter.exclude_protocols = text_value(section->subscription_exclude_protocols);
  filter.include_transports = text_value(section->subscription_include_transports);
  filter.exclude_transports = text_value(section->subscription_exclude_transports);
  filter.include_security = text_value(section->subscription_include_security);
  filter.exclude_security = text_value(section->subscription_exclude_security);
  return filter;
}
