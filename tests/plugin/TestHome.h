#pragma once

#include <juce_core/juce_core.h>

/** Every run of the plug-in tests gets a fresh temporary HOME, set before any test starts, so
    that settings files never touch the real home folder. A process started by a test with this
    variable set keeps the HOME it was given (it shares its parent's settings). */
inline constexpr char kKeepHomeVariable[] = "SV_TEST_KEEP_HOME";

/** A folder of this test process's own, made before any test starts and removed after the last:
    names picked in it with getNonexistentChildFile cannot be picked by a test running at the
    same time in another process (the system's temporary folder is shared by all of them). */
juce::File testTemporaryFolder();
