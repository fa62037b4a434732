#pragma once

#include <cstdint>

// System and bundle versions. The system version is the kernel release (uname), read once;
// the main bundle's version is the project's version.

int GetSystemVersion(uint32_t* major, uint32_t* minor, uint32_t* fix);
int IsSystemVersionAtLeast(int32_t major, int32_t minor);
int IsSystemVersion(uint32_t major, uint32_t minor);
int IsSystemVersionAbove(int32_t major, int32_t minor);
const char* GetPlatformName();

// NULL or the main bundle's identifier: the project's version; any other identifier names no
// bundle and gives false.
bool GetBundleVersion(const char* identifier, uint32_t* major, uint32_t* minor, uint32_t* fix);

// The pieces above, on given texts and numbers.
// "6.1.0-18-amd64" gives 6, 1, 0: the leading numbers separated by dots, missing ones 0.
void ParseSystemVersion(const char* release, uint32_t* major, uint32_t* minor, uint32_t* fix);
// A version text split at ".": the first three parts as integers, 1, 0, 0 for missing parts;
// false for an empty text.
bool ParseBundleVersion(const char* text, uint32_t* major, uint32_t* minor, uint32_t* fix);
int VersionAtLeast(uint32_t sys_major, uint32_t sys_minor, int32_t major, int32_t minor);
int VersionAbove(uint32_t sys_major, uint32_t sys_minor, int32_t major, int32_t minor);
