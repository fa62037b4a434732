// Texts of result codes and of session messages.
#include "core/core.h"

namespace {

// Turns numeric codes into fixed English sentences through two exported lookups that share no
// state and take no lock. Result codes are sparse and partly negative, so they are searched for in
// a table of pairs; session message codes are dense and index an array directly. Both lookups hand
// back a pointer into constant data, which stays valid while the library is loaded and must not be
// freed or written to by the caller.
struct CodeText {
    int code;
    const char* text;
};

// The order of the rows does not matter to the search, but a code listed twice would only ever
// yield its first text. The codes have gaps: -4 and -44 have no row, so looking them up fails.
constexpr CodeText kResultTexts[] = {
    {0, "No error."},
    {1, "Reply is negative."},
    {2, "Resource already exists."},
    {3, "Resource was not found."},
    {4, "Response is required."},
    {5, "Invalid resource."},
    {6, "Duplicate resource."},
    {7, "Waiting was broken because of an error."},
    {8, "Partial result returned."},
    {9, "Try again."},
    {10, "Value is empty."},
    {-1, "Critical error."},
    {-2, "Method is not implemented."},
    {-3, "Method is not applicable."},
    {-5, "Method is not supported."},
    {-6, "Invalid size."},
    {-7, "Access denied."},
    {-8, "Invalid or unsupported argument."},
    {-9, "Invalid or unsupported operation."},
    {-10, "Invalid or unsupported event."},
    {-11, "Invalid or unsupported parameter."},
    {-12, "Invalid or unsupported action."},
    {-13, "Invalid variable."},
    {-14, "Invalid Class ID."},
    {-15, "Invalid handle."},
    {-16, "Bundle error."},
    {-17, "Desktop error."},
    {-18, "Application error."},
    {-19, "Window error."},
    {-20, "Channel error."},
    {-21, "List is not available."},
    {-22, "System error."},
    {-23, "Menu error."},
    {-24, "Display error."},
    {-25, "Invalid title."},
    {-26, "Invalid bounds."},
    {-27, "Invalid process PID."},
    {-28, "Invalid virtual key code."},
    {-29, "Invalid username."},
    {-30, "Invalid password."},
    {-31, "Protocol error: Invalid message."},
    {-32, "Invalid state."},
    {-33, "Invalid path."},
    {-34, "Invalid socket."},
    {-35, "Network error: Connection failed."},
    {-36, "Network error: Sending data failed."},
    {-37, "Network error: Receiving data failed."},
    {-38, "Protocol error: Unsupported version."},
    {-39, "Invalid command."},
    {-40, "Authentication failed."},
    {-41, "Operation timeout."},
    {-42, "Resource is read only."},
    {-43, "Invalid context."},
    {-45, "Network security context failed."},
};

// Session messages 1 to 17, by code.
constexpr const char* kHintTexts[] = {
    nullptr,
    "This will disconnect your session. Your programs will\ncontinue to run while you are disconnected.\n"
    "You can reconnect to this session by logging on again.\n\nDo you want to disconnect this session?",
    "Requested protocol version not supported.\nPlease upgrade your software and try again.",
    "The session was terminated because of protocol error.",
    "The session was terminated because of server error.",
    "Logon attempt failed. Please check user credentials.",
    "The session was terminated because user logged out or server turned off.",
    "Another session of this user is already active.\nOnly one client can control user session remotely.\n\n"
    "Do you want to disconnect another client and continue?",
    "The session was terminated because someone\nhad logged into the same user session remotely.\n\n"
    "Only one client can control user session remotely.",
    "The server is controlled in single-user mode now.\n\nDo you want to switch control to your session?",
    "The session was terminated because single-user\ncontrol was switched to another client session.",
    "System Administrator login is not allowed.",
    "The session was terminated because the server is shutting down.",
    "The session was terminated because the server's session limit was reached.",
    "The server could not set requested screen resolution.",
    "The session was terminated because your access is denied.",
    "The session was terminated by server administrator.",
    "The server does not support requested encryption mode.",
};

} // namespace

// The logger calls this when it gets no format, and passes the text on as an argument to "%s". A
// code without a text makes it log an empty message instead.
int QELErrToStrEntry(int code, const char** out) {
    if (!out)
        return QEL_E_ARG;
    for (const CodeText& entry : kResultTexts) {
        if (entry.code == code) {
            *out = entry.text;
            return QEL_OK;
        }
    }
    // An unknown code leaves *out as it was, so a caller has to check the result or set the
    // pointer beforehand, as the logger does with null.
    return 1;
}

// The texts contain line breaks, and some end in a question, so a caller has to be ready to show
// several lines.
int QELHintToStrEntry(unsigned code, const char** out) {
    if (!out)
        return QEL_E_ARG;
    // Keeps the index inside the 18 elements and off the null at index 0, so success never returns
    // a null text. A negative number passed by a caller becomes a huge unsigned value, for example
    // -1 becomes 4294967295, and is refused by the upper bound. A new message needs both a new
    // array element and a higher bound here.
    if (code < 1 || code > 17)
        return 1;
    *out = kHintTexts[code];
    return QEL_OK;
}
