#pragma once

// The clipboard records given to the monitor to put on the clipboard, made ready for it. Free of
// the GUI toolkit.

#include <vector>

#include "sys/objects/clipboard_records.h"

class iQELVars;

// The items of the records (value kind 74) of the list: a record whose header claims more than its
// value holds, a raw size beyond the limit, data that do not inflate or a format without a
// clipboard type is skipped, and so is an empty text. Texts (formats 1 and 2) get CR line ends,
// format 2 in whole units up to its first zero unit; an RTF text (format 3) whose tail reads
// "\par\pard}" in any case ends at its "}"; URLs (formats 5 and 6) keep their bytes.
std::vector<QELClipboardItem> QELSysMonClipboardItems(iQELVars* records);
