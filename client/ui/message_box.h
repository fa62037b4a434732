#pragma once

#include <cstdint>
#include <string>

class QWidget;

// The application's message box with Win32 flags and results: low four bits the buttons (0 OK,
// 1 OK/Cancel, 2 Abort/Retry/Ignore, 3 Yes/No/Cancel, 4 Yes/No, 5 Retry/Cancel), bits 0xF0 the
// icon (0x10 stop, 0x20 question, 0x30 exclamation, 0x40 information), bits 0xF00 the default
// button (0x000 the first, 0x100 the second, 0x200 the third). Results: 1 OK, 2 Cancel,
// 3 Abort, 4 Retry, 5 Ignore, 6 Yes, 7 No. Any thread: the box runs on the main thread, modal to
// the owner's window when there is an owner, else to the application. A waiting call returns the
// answer (the default result when the box is closed without a button); otherwise the call
// returns the default result at once and the box shows afterwards.

enum : std::int32_t { IDOK = 1, IDCANCEL = 2, IDABORT = 3, IDRETRY = 4, IDIGNORE = 5, IDYES = 6, IDNO = 7 };

std::int32_t QELCMessageBoxEx(QWidget* owner, const std::string& text, const std::string& caption,
                              std::uint32_t flags, bool wait, std::int32_t defaultResult);
std::int32_t QELCMessageBox(QWidget* owner, const std::string& text, const std::string& caption,
                            std::uint32_t flags, bool wait);
std::int32_t QELCMessageBoxUTF8(QWidget* owner, const char* text, const char* caption, std::uint32_t flags,
                                bool wait, std::int32_t defaultResult = 0);
// The result code of the button whose tag (1, 0, -1: first, second, third) was pressed.
std::int32_t QELCMessageBoxResult(std::uint32_t flags, std::int32_t answer, std::int32_t defaultResult);
