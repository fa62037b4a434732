/*
 * Translates between a stored option set and a plain ControlState of what the option tabs show,
 * without touching a widget. controlsFromOptions reads the set, optionsFromControls writes edits
 * back, and checkChanges compares the two sides and tells which differences need a new connection.
 * They read a given integer or switch with the same default, so a missing key compares equal to a
 * control standing at that default. Facts about the window, such as a server's refusal of a size
 * or the screen origins, arrive in SyncContext. enableRules and optionsTitle work on their
 * arguments alone.
 */
#include "client/windows/options/option_controls.h"

#include <algorithm>

namespace qelc::options {
namespace {

// Integer options shown by a check box are read through their low byte.
int lowByte(std::int32_t v) {
    return v & 0xff;
}
// The low byte is taken as a signed number, so 1 to 127 count as on, and 0 and 128 to 255 as off:
// 0x80 becomes -128 and reads as off.
bool signedLowBytePositive(std::int32_t v) {
    return static_cast<std::int8_t>(v & 0xff) > 0;
}

std::int64_t itemInt(const Ref& item, const char* key, std::int64_t fallback) {
    if (!item) {
        return fallback;
    }
    Ref v = item->get(key);
    if (!v) {
        return fallback;
    }
    return v->integerValue().value_or(fallback);
}

std::optional<std::string> itemString(const Ref& item, const char* key) {
    if (!item) {
        return std::nullopt;
    }
    Ref v = item->get(key);
    return v ? v->stringValue() : std::nullopt;
}

// The first element of "launch"/"remote" when that is a non-empty array of dictionaries.
Ref startItem(QELCBaseOptionSet& options, bool removeNonArray) {
    Ref v = options.valueForSection("launch", "remote");
    if (!v) {
        return nullptr;
    }
    // With removeNonArray a value of another type is deleted from the set, so the caller's later
    // write starts from nothing. The read path passes false and leaves the set as it is.
    if (!v->isArray()) {
        if (removeNonArray) {
            options.setValue(nullptr, "launch", "remote");
        }
        return nullptr;
    }
    if (v->items().empty() || !v->items().front() || !v->items().front()->isDictionary()) {
        return nullptr;
    }
    return v->items().front();
}

SizeF storedSize(QELCBaseOptionSet& options) {
    Ref current = options.valueForSection("screen", "current");
    if (!current || !current->isDictionary()) {
        return {};
    }
    return {static_cast<double>(itemInt(current, "width", 0)),
            static_cast<double>(itemInt(current, "height", 0))};
}

// None means that no cell is chosen, and handing back the stored value makes the comparison in
// checkChanges come out equal.
int cellValue(ResolutionCell cell, int stored) {
    switch (cell) {
    case ResolutionCell::Selected:
        return 1;
    case ResolutionCell::Match:
        return 0;
    case ResolutionCell::DontChange:
        return -1;
    case ResolutionCell::None:
        break;
    }
    return stored;
}

// Compares with the same default the readers use, so a value equal to what a missing key would
// read as is not written. For print, with default 1, a ticked box leaves a missing key missing.
void writeInt(QELCBaseOptionSet& options, const char* section, const char* param, std::int32_t fallback,
              std::int64_t value) {
    if (options.integerForSection(section, param, fallback) != value) {
        options.setInteger(value, section, param);
    }
}

void writeBool(QELCBaseOptionSet& options, const char* section, const char* param, bool fallback,
               bool value) {
    if (options.boolForSection(section, param, fallback) != value) {
        options.setBool(value, section, param);
    }
}

// Automatic logon without a user name is stored as off, and checkChanges uses the same rule, so
// both agree on what counts as an edit.
bool rememberLogon(const ControlState& c) {
    return c.autoLogon && !c.userName.empty();
}

} // namespace

// Works on the two low bytes of the word. A second byte of 238 gives 238 / 34 = 7, and 254 also
// gives 7; position 8 needs a second byte of 255 or a low byte of 1.
int simToPosition(std::uint32_t word) {
    const std::uint32_t q = (word >> 8) & 0xff;
    const std::uint32_t l = word & 0xff;
    if (l == 1 || q == 255) {
        return 8;
    }
    return static_cast<int>(q / 34);
}

// Inverse of simToPosition for the nine positions: position 3 puts 34 * 3 = 102 into the second
// byte, which divides back to 3. Position 8 has its own word, since 34 * 8 = 272 would not fit in
// that byte. Positions outside 0 to 8 are clamped first.
std::uint32_t simFromPosition(int position) {
    position = std::clamp(position, 0, 8);
    if (position == 8) {
        return kDefaultSimode;
    }
    return 0x20010000u | (static_cast<std::uint32_t>(34 * position) << 8);
}

// Terminate counts only together with quit: false and true give 0, which reads back with both
// boxes off.
int startAppOnDisconnectBehavior(bool quit, bool terminate) {
    if (!quit) {
        return 0;
    }
    return terminate ? 2 : 1;
}

ControlState controlsFromOptions(QELCBaseOptionSet& options, const SyncContext& context) {
    ControlState c;
    c.hostName = options.stringForSection("host", "name").value_or("");
    c.hostAddress = options.stringForSection("host", "addr").value_or("");
    c.wol = options.boolForSection("host", "wol", false);
    c.autoLogon = options.boolForSection("logon", "remember", false);
    c.userName = options.stringForSection("logon", "username").value_or("");
    c.password = context.passwordSnapshot.value_or("");
    c.useEncryption = signedLowBytePositive(options.integerForSection("security", "encmethod", 1));
    c.secureOnly = signedLowBytePositive(options.integerForSection("security", "encmode", 0));

    c.monitorIndex = options.integerForSection("world", "prefscreen", 0);
    // An index stored for a screen that is no longer in the list falls back to the first one.
    if (c.monitorIndex < 0 || static_cast<size_t>(c.monitorIndex) >= context.screenOrigins.size()) {
        c.monitorIndex = 0;
    }
    c.selectedSize = (context.optfl & kOptflServerRejectedSize) ? SizeF{} : storedSize(options);
    const int mode = options.integerForSection("screen", "syncmode", -1);
    const bool rejected = (context.optfl & kOptflServerRejectedSize) != 0;
    // A refused size moves the choice to Selected whatever mode is stored, provided there is a
    // list to select from. Mode 1 with an empty list ends at DontChange, and mode 0 gives Match
    // unless a size was refused.
    if ((mode > 0 || rejected) && context.haveResolutions) {
        c.resolutionCell = ResolutionCell::Selected;
    } else if (mode == 0 && !rejected) {
        c.resolutionCell = ResolutionCell::Match;
    } else {
        c.resolutionCell = ResolutionCell::DontChange;
    }

    c.noScale = lowByte(options.integerForSection("world", "noscale", 0)) != 0;
    c.print = lowByte(options.integerForSection("world", "print", 1)) != 0;
    c.sound = lowByte(options.integerForSection("world", "sound", 1)) != 0;
    c.qualityPosition = simToPosition(static_cast<std::uint32_t>(
        options.integerForSection("screen", "simode", static_cast<std::int32_t>(kDefaultSimode))));
    c.aggressive = options.boolForSection("world", "aggressivemode", true);

    Ref item = startItem(options, false);
    c.startApp = itemInt(item, "mode", 0) != 0;
    c.startAppAtTop = itemInt(item, "show", 1) != 0;
    const std::int64_t quit = itemInt(item, "quit", 0);
    c.startAppQuit = quit != 0;
    c.startAppTermination = quit == 2;
    c.startAppPath = itemString(item, "path").value_or("");
    return c;
}

void optionsFromControls(const ControlState& c, QELCBaseOptionSet& options, const SyncContext& context) {
    if (options.stringForSection("host", "name") != c.hostName) {
        options.setString(c.hostName, "host", "name");
    }
    writeBool(options, "host", "wol", false, c.wol);
    const bool remember = rememberLogon(c);
    writeBool(options, "logon", "remember", false, remember);
    // User name and password are touched only after the General tab has been shown in the sheet,
    // because the password field is not filled from the options before that.
    if (context.needCheckPass) {
        if (remember) {
            if (options.stringForSection("logon", "username") != c.userName) {
                options.setString(c.userName, "logon", "username");
            }
            if (context.passwordSnapshot.value_or("") != c.password) {
                options.setString(c.password.empty() ? std::nullopt : std::optional<std::string>(c.password),
                                  "logon", "password");
            }
        } else {
            // The password is found through the user name, so it goes first.
            if (options.stringForSection("logon", "password")) {
                options.setValue(nullptr, "logon", "password");
            }
            if (options.stringForSection("logon", "username")) {
                options.setValue(nullptr, "logon", "username");
            }
        }
    }
    writeInt(options, "security", "encmethod", 1, c.useEncryption ? 1 : 0);
    writeInt(options, "security", "encmode", 0, c.secureOnly ? 1 : 0);

    if (c.resolutionCell != ResolutionCell::None) {
        writeInt(options, "screen", "syncmode", -1, cellValue(c.resolutionCell, 0));
    }
    const SizeF s = c.selectedSize;
    // After a refusal the size is written even when it equals the stored one. A zero size means
    // nothing was chosen and leaves the stored size alone.
    if (!s.isZero() && ((context.optfl & kOptflServerRejectedSize) || !(s == storedSize(options)))) {
        Ref stored = options.valueForSection("screen", "current");
        Ref current = stored && stored->isDictionary() ? stored->copy() : Object::dictionary();
        const auto w = static_cast<std::int64_t>(s.width);
        const auto h = static_cast<std::int64_t>(s.height);
        current->set("width", Object::integer(w));
        current->set("height", Object::integer(h));
        options.setValue(current, "screen", "current");
        options.setInteger(w, "world", "width");
        options.setInteger(h, "world", "height");
    }
    const int i = c.monitorIndex;
    // The index and the screen's origin are stored together, so left and top belong to the
    // preferred screen. An index of -1 from an empty box fails the range test and writes nothing.
    if (i != options.integerForSection("world", "prefscreen", 0) && i >= 0 &&
        static_cast<size_t>(i) < context.screenOrigins.size()) {
        options.setInteger(i, "world", "prefscreen");
        options.setInteger(context.screenOrigins[i].x, "world", "left");
        options.setInteger(context.screenOrigins[i].y, "world", "top");
    }

    writeInt(options, "world", "noscale", 0, c.noScale ? 1 : 0);
    writeInt(options, "world", "print", 1, c.print ? 1 : 0);
    writeInt(options, "world", "sound", 1, c.sound ? 1 : 0);
    const std::uint32_t word = simFromPosition(c.qualityPosition);
    if (static_cast<std::uint32_t>(options.integerForSection(
            "screen", "simode", static_cast<std::int32_t>(kDefaultSimode))) != word) {
        options.setInteger(word, "screen", "simode");
    }
    writeBool(options, "world", "aggressivemode", true, c.aggressive);

    Ref item = startItem(options, true);
    const std::int64_t oldMode = itemInt(item, "mode", 0);
    // An application without a path counts as switched off.
    const std::int64_t newMode = (c.startApp && !c.startAppPath.empty()) ? 1 : 0;
    // Switching off drops the whole section, path included. When the stored mode is 0 as well,
    // nothing is written.
    if (oldMode != newMode && newMode == 0) {
        options.removeSection("launch");
    } else if (newMode == 1) {
        Ref next = item ? item->copy() : Object::dictionary();
        bool changed = oldMode != newMode;
        auto put = [&](const char* key, std::int64_t value, std::int64_t fallback) {
            // With no stored item each key is written, even one at its default, so a new
            // dictionary holds mode, show, quit and path.
            if (!item || itemInt(item, key, fallback) != value) {
                next->set(key, Object::integer(value));
                changed = true;
            }
        };
        put("mode", newMode, 0);
        put("show", c.startAppAtTop ? 1 : 0, 1);
        put("quit", startAppOnDisconnectBehavior(c.startAppQuit, c.startAppTermination), 0);
        if (!item || itemString(item, "path") != c.startAppPath) {
            next->set("path", Object::string(c.startAppPath));
            changed = true;
        }
        if (changed) {
            Ref list = Object::array();
            list->items().push_back(next);
            options.setValue(list, "launch", "remote");
        }
    }
}

// Collects differences without storing the edits. Those passed to reconnect also set hasChanges,
// so needReconnect is never set alone.
Changes checkChanges(const ControlState& c, QELCBaseOptionSet& options, const SyncContext& context) {
    Changes ch;
    auto change = [&](bool differs) { ch.hasChanges = ch.hasChanges || differs; };
    auto reconnect = [&](bool differs) {
        change(differs);
        ch.needReconnect = ch.needReconnect || differs;
    };

    change(options.boolForSection("host", "wol", false) != c.wol);
    // An emptied name is not reported as a change; enableRules keeps OK off in that case unless
    // the defaults are being edited.
    if (!c.hostName.empty()) {
        change(options.stringForSection("host", "name") != c.hostName);
    }
    const bool remember = rememberLogon(c);
    change(options.boolForSection("logon", "remember", false) != remember);
    if (remember) {
        change(options.stringForSection("logon", "username") != c.userName);
        change(context.passwordSnapshot != c.password);
    }
    reconnect(lowByte(options.integerForSection("security", "encmethod", 1)) != (c.useEncryption ? 1 : 0));
    reconnect(lowByte(options.integerForSection("security", "encmode", 0)) != (c.secureOnly ? 1 : 0));

    const int mode = options.integerForSection("screen", "syncmode", -1);
    change(cellValue(c.resolutionCell, mode) != mode);
    change(!(c.selectedSize == storedSize(options)));
    change(options.integerForSection("world", "prefscreen", 0) != c.monitorIndex);

    change(lowByte(options.integerForSection("world", "noscale", 0)) != (c.noScale ? 1 : 0));
    reconnect(lowByte(options.integerForSection("world", "print", 1)) != (c.print ? 1 : 0));
    reconnect(lowByte(options.integerForSection("world", "sound", 1)) != (c.sound ? 1 : 0));
    reconnect(static_cast<std::uint32_t>(
                  options.integerForSection("screen", "simode", static_cast<std::int32_t>(kDefaultSimode))) !=
              simFromPosition(c.qualityPosition));
    reconnect(options.boolForSection("world", "aggressivemode", true) != c.aggressive);

    Ref item = startItem(options, true);
    change(itemInt(item, "mode", 0) != (c.startApp ? 1 : 0));
    change(itemInt(item, "show", 1) != (c.startAppAtTop ? 1 : 0));
    change(itemInt(item, "quit", 0) != startAppOnDisconnectBehavior(c.startAppQuit, c.startAppTermination));
    if (item) {
        change(itemString(item, "path") != c.startAppPath);
    } else {
        change(!c.startAppPath.empty());
    }
    return ch;
}

// The defaults need neither host name nor user name, so okEnabled holds for them whatever the
// fields contain. Otherwise a host name is needed, and a user name too once automatic logon is on:
// autoLogon with an empty user name turns off the password field and OK and marks the user name
// missing.
EnableState enableRules(const EnableInputs& in) {
    EnableState s;
    const bool a = in.autoLogon;
    const bool u = !in.userNameEmpty;
    const bool d = in.defaultOptions;
    s.userNameEnabled = a && !d;
    s.passwordEnabled = a && u && !d;
    s.secureOnlyEnabled = in.useEncryption;
    const bool name = d || !in.hostNameEmpty;
    const bool user = !a || d || u;
    s.hostNameMissing = !name;
    s.userNameMissing = !user;
    s.wolEnabled = in.privateAddress;
    s.monitorEnabled = in.haveMonitors && !in.fullScreen;
    s.resolutionTableEnabled = in.selectedSizeCell && in.haveResolutions;
    s.startAppFieldsEnabled = in.startApp;
    s.startAppTerminationEnabled = in.startApp && in.startAppQuit;
    s.okEnabled = name && user;
    return s;
}

std::string optionsTitle(const std::string& hostName, bool defaultOptions,
                         std::string (*localize)(const std::string&)) {
    auto text = [&](const char* key) { return localize ? localize(key) : std::string(key); };
    if (!hostName.empty()) {
        return text("Workspace options for") + " \"" + hostName + "\"";
    }
    return text(defaultOptions ? "Default workspace options" : "Workspace options");
}

} // namespace qelc::options
