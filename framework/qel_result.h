#pragma once

#include <cstdint>

// The status of every core entry point and interface operation: 0 success,
// 1 to 10 soft results, -1 to -45 errors.
using QELResult = int;

enum : QELResult {
    QEL_OK = 0,
    QEL_NEGATIVE = 1,
    QEL_EXISTS = 2,
    QEL_NOT_FOUND = 3,
    QEL_RESPONSE_REQUIRED = 4,
    QEL_INVALID_RESOURCE = 5,
    QEL_DUPLICATE = 6,
    QEL_WAIT_BROKEN = 7,
    QEL_PARTIAL = 8,
    QEL_TRY_AGAIN = 9,
    QEL_EMPTY = 10,

    QEL_E_CRITICAL = -1,
    QEL_E_NOT_IMPLEMENTED = -2,
    QEL_E_NOT_APPLICABLE = -3,
    QEL_E_NOT_SUPPORTED = -5,
    QEL_E_SIZE = -6,
    QEL_E_ACCESS = -7,
    QEL_E_ARG = -8,
    QEL_E_OPER = -9,
    QEL_E_EVENT = -10,
    QEL_E_PARAM = -11,
    QEL_E_ACTION = -12,
    QEL_E_VAR = -13,
    QEL_E_CLASS_ID = -14,
    QEL_E_HANDLE = -15,
    QEL_E_BUNDLE = -16,
    QEL_E_DESKTOP = -17,
    QEL_E_APPLICATION = -18,
    QEL_E_WINDOW = -19,
    QEL_E_CHANNEL = -20,
    QEL_E_LIST = -21,
    QEL_E_SYSTEM = -22,
    QEL_E_MENU = -23,
    QEL_E_DISPLAY = -24,
    QEL_E_TITLE = -25,
    QEL_E_BOUNDS = -26,
    QEL_E_PID = -27,
    QEL_E_VKEY = -28,
    QEL_E_USERNAME = -29,
    QEL_E_PASSWORD = -30,
    QEL_E_PROTOCOL = -31,
    QEL_E_STATE = -32,
    QEL_E_PATH = -33,
    QEL_E_SOCKET = -34,
    QEL_E_CONNECT = -35,
    QEL_E_SEND = -36,
    QEL_E_RECEIVE = -37,
    QEL_E_VERSION = -38,
    QEL_E_COMMAND = -39,
    QEL_E_AUTH = -40,
    QEL_E_TIMEOUT = -41,
    QEL_E_READ_ONLY = -42,
    QEL_E_CONTEXT = -43,
    QEL_E_SECURITY = -45,
};

// A four-character code: the first character in the most significant byte,
// so QELCC("bpid") == 0x62706964.
constexpr uint32_t QELCC(const char (&s)[5]) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
           (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

// A two-character module code, the first character in the high byte: QELCC2("sy") == 0x7379.
constexpr uint16_t QELCC2(const char (&s)[3]) {
    return uint16_t((uint16_t(uint8_t(s[0])) << 8) | uint16_t(uint8_t(s[1])));
}
