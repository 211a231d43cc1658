// zapret2: the DPI-evasion component the daemon installs, configures and tests.
#pragma once

// The page zapret2's configuration test fetches when none is given.
constexpr const char ZAPRET2_DEFAULT_TEST_URL[] = "https://www.youtube.com/";
constexpr const char ZAPRET2_DEFAULT_TEST_HOST[] = "www.youtube.com";
