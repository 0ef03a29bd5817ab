#pragma once

// The organ, synth and FM panels as the editor uses them.

#include "editor/FmPanel.h"
#include "editor/OrganPanel.h"
#include "editor/SynthPanel.h"
