// zapret2: the DPI-evasion component the daemon installs, configures and tests.
#pragma once

// The page zapret2's configuration test fetches when none is given.
constexpr const char ZAPRET2_DEFAULT_TEST_URL[] = "https://www.youtube.com/";
constexpr const char ZAPRET2_DEFAULT_TEST_HOST[] = "www.youtube.com";

// Installs zapret2 or brings it up to date: 0, or -1.
int zapret2_install_or_update();
// 1 when the zapret2 service starts at boot, 0 when not, -1 cannot tell.
int zapret2_check_autostart();
// 0, or -1.
int zapret2_enable_autostart();
// Restarts the zapret2 service: 0, or -1.
int zapret2_restart();
