/*
 * Holds one constant record of build facts and turns such a record into texts and a Variant. The
 * platform text and the date feed the banner, the banner goes into the build record, and
 * BuildVersionTexts serialises that record as JSON beside the banner. An empty string in a record
 * means the fact is absent and its part is left out of the banner; the string pointers are read
 * unchecked, so none may be null.
 */
#include "common/buildinfo.h"

#include <ctime>

#include "buildhost.h"
#include "common/stringutils.h"

namespace {

const BuildConstants kThisBuild = {
    "v1.0.14",
    1493930359,
    "Vardolin",
    "Tarnwell Media Server (www.tarnwell.example)",
    "Ubuntu",
    "16.04",
    "x86_64",
    VEXO_BUILD_HOST_UNAME,
    1,
    0,
    2,
    'k',
    "d350f4ec3e9bc0ed",
};

std::string BuildDateText(int64_t buildTime) {
    time_t seconds = static_cast<time_t>(buildTime);
    // gmtime_r gives UTC whatever the time zone of the machine, and fills a local struct instead
    // of a buffer shared between threads.
    struct tm expanded = {};
    gmtime_r(&seconds, &expanded);
    return static_cast<std::string>(Variant(expanded));
}

}  // namespace

const BuildConstants& GetBuildConstants() {
    return kThisBuild;
}

std::string GetBuildPlatform(const BuildConstants& constants) {
    std::string platform = constants.osName;
    // Without a system name the version and architecture are dropped too, and GetBuildBanner takes
    // its shorter form. This build gives "Ubuntu-16.04-x86_64".
    if (platform.empty()) return platform;
    if (*constants.osVersion != '\0') platform += std::string("-") + constants.osVersion;
    if (*constants.architecture != '\0') platform += std::string("-") + constants.architecture;
    return platform;
}

std::string GetBuildBanner(const BuildConstants& constants) {
    std::string banner = std::string(constants.productLine) + " build " + constants.version;
    if (*constants.codeName != '\0') banner += std::string(" - ") + constants.codeName;
    std::string date = BuildDateText(constants.buildTime);
    std::string platform = GetBuildPlatform(constants);
    if (platform.empty()) {
        banner += " - (built on " + date + ")";
    } else {
        banner += " - (built for " + platform + " on " + date + ")";
    }
    return banner;
}

std::string GetBuildHostDescription(const BuildConstants& constants) {
    return constants.hostUname;
}

Variant GetBuildInfo(const BuildConstants& constants) {
    Variant builder;
    builder["name"] = constants.osName;
    builder["version"] = constants.osVersion;
    builder["arch"] = constants.architecture;
    builder["uname"] = constants.hostUname;
    Variant info;
    info["buildNumber"] = constants.version;
    info["buildDate"] = static_cast<uint64_t>(constants.buildTime);
    info["codeName"] = constants.codeName;
    info["banner"] = GetBuildBanner(constants);
    info["builder"] = builder;
    // The letter follows the patch number directly: 1, 0, 2 and 'k' give "1.0.2k".
    info["openSslVersion"] = FormatString("%d.%d.%d%c", constants.openSslMajor, constants.openSslMinor,
                                          constants.openSslPatch, constants.openSslLetter);
    info["usrSctpVersion"] = constants.usrSctpVersion;
    return info;
}

void BuildVersionTexts(std::string& fullVersion, std::string& shortVersion, const BuildConstants& constants) {
    GetBuildInfo(constants).SerializeToJson(fullVersion, true);
    shortVersion = GetBuildBanner(constants);
    std::string host = GetBuildHostDescription(constants);
    // The line break is added only with a host text, so the banner never ends in an empty second
    // line.
    if (!host.empty()) shortVersion += "\n" + host;
}
