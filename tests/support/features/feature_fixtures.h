#pragma once

// The test plug-in that stands in for the sound, print and menu plug-ins: it registers their
// classes, and its components answer what the system object gave them as parameters.

#include <cstdint>

#include "framework/qel_result.h"

// The file name of the plug-in in $QEL_TEST_FIXTURES.
constexpr const char* kFeatureFixturesLibrary = "libfx_features.so";

// Parameters of the fixture components (kind 3): how many SetMode and SetForm calls arrived,
// and the first u32 of the last mode and form.
constexpr uint32_t kFxParamModeCount = QELCC("xmdc");
constexpr uint32_t kFxParamMode = QELCC("xmod");
constexpr uint32_t kFxParamFormCount = QELCC("xfmc");
constexpr uint32_t kFxParamForm = QELCC("xfrm");
