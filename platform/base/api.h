#pragma once

// Marks the API of the platform libraries. They are shared libraries that every deliverable links,
// so that the main queue, the notification centre and the other process-wide state exist once per
// process; everything else in them stays hidden.
#define QEL_PLATFORM_API __attribute__((visibility("default")))
