#pragma once

#include <string>

// True when path is that of the job document in memory (memory_job_file.cpp) and it was closed
// whole: what a printing system is given to print.
bool MemoryJobFileReady(const std::string& path);
