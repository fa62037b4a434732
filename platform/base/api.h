#pragma once

// Marks the API of the platform libraries. They are shared libraries that every deliverable links,
// so that the main queue, the notification centre and the other process-wide state exist once per
// process; everything else in them stays hidden.
#define QEL_PLATFORM_API __attribute__((visibility("default")))

// The module (the program or a shared object) whose code names it: the address of that module's
// own __dso_handle, which every ELF object defines for itself and keeps hidden (declared under
// another name, since the compiler declares that one itself). Used as a default argument, so that
// it is evaluated in the caller's module: work queued by a plug-in is known as the plug-in's, and
// can be dropped before the plug-in's code is unmapped.
extern const char qelp_calling_module __asm__("__dso_handle") __attribute__((visibility("hidden")));
#define QELP_CALLER_MODULE (static_cast<const void*>(&qelp_calling_module))
