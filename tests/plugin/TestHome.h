#pragma once

/** Every run of the plug-in tests gets a fresh temporary HOME, set before any test starts, so
    that settings files never touch the real home folder. A process started by a test with this
    variable set keeps the HOME it was given (it shares its parent's settings). */
inline constexpr char kKeepHomeVariable[] = "SV_TEST_KEEP_HOME";
