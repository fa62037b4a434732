#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/core/option_set.h"

namespace qelc::options {

// Bits of the controller's option flags.
constexpr std::uint32_t kOptflServerRejectedSize = 0x2;
constexpr std::uint32_t kOptflNoMatchCell = 0x4;

constexpr std::uint32_t kDefaultSimode = 0x2001FF00;

struct SizeF {
    double width = 0;
    double height = 0;
    bool isZero() const { return width == 0 || height == 0; }
    bool operator==(const SizeF&) const = default;
};

struct PointI {
    int x = 0;
    int y = 0;
};

enum class ResolutionCell { Selected, Match, DontChange, None };

// What the window's controls hold, tab by tab.
struct ControlState {
    std::string hostName;
    std::string hostAddress;
    bool wol = false;
    bool autoLogon = false;
    std::string userName;
    std::string password;
    bool useEncryption = false;
    bool secureOnly = false;

    int monitorIndex = 0;
    ResolutionCell resolutionCell = ResolutionCell::DontChange;
    SizeF selectedSize;

    bool noScale = false;
    bool print = false;
    bool sound = false;
    int qualityPosition = 8;
    bool aggressive = true;

    bool startApp = false;
    bool startAppAtTop = true;
    bool startAppQuit = false;
    bool startAppTermination = false;
    std::string startAppPath;
};

// The controller state the table reads besides the options.
struct SyncContext {
    std::uint32_t optfl = 0;
    bool needCheckPass = false;
    // The password as read from the options when the General tab was first shown in a sheet.
    std::optional<std::string> passwordSnapshot;
    bool haveResolutions = false;
    // The frame origins of the local screens, by combo-box index.
    std::vector<PointI> screenOrigins;
};

int simToPosition(std::uint32_t word);
std::uint32_t simFromPosition(int position);
// The quit pair as stored: 0 quit off, 1 quit on, 2 quit and terminate.
int startAppOnDisconnectBehavior(bool quit, bool terminate);

ControlState controlsFromOptions(QELCBaseOptionSet& options, const SyncContext& context);
// Writes only the values that differ from what is stored, read with the same defaults.
void optionsFromControls(const ControlState& controls, QELCBaseOptionSet& options,
                         const SyncContext& context);

struct Changes {
    bool hasChanges = false;
    bool needReconnect = false;
    bool operator==(const Changes&) const = default;
};
// Removes a "launch"/"remote" that is not an array, as the write-back would.
Changes checkChanges(const ControlState& controls, QELCBaseOptionSet& options, const SyncContext& context);

struct EnableInputs {
    bool autoLogon = false;
    bool userNameEmpty = true;
    bool hostNameEmpty = true;
    bool defaultOptions = false;
    bool useEncryption = false;
    bool privateAddress = false;
    bool startApp = false;
    bool startAppQuit = false;
    bool haveMonitors = false;
    bool fullScreen = false;
    bool selectedSizeCell = false;
    bool haveResolutions = false;
};

struct EnableState {
    bool userNameEnabled = false;
    bool passwordEnabled = false;
    bool secureOnlyEnabled = false;
    bool hostNameMissing = false; // label shown red
    bool userNameMissing = false; // label shown red
    bool wolEnabled = false;
    bool monitorEnabled = false;
    bool resolutionTableEnabled = false;
    bool startAppFieldsEnabled = false;
    bool startAppTerminationEnabled = false;
    bool okEnabled = false;
    bool operator==(const EnableState&) const = default;
};

EnableState enableRules(const EnableInputs& in);

// The window's title line.
// localize maps each of the three string-table keys to its text; null leaves them as written.
std::string optionsTitle(const std::string& hostName, bool defaultOptions,
                         std::string (*localize)(const std::string&) = nullptr);

} // namespace qelc::options
