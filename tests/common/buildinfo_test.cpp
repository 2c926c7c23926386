/*
 * Compares the banner, the platform name and the two version texts with exact strings. Calls
 * without constants describe this build, while the other tests change a copy of the build
 * constants and pass it in, so one part can be emptied or the host line fixed without touching the
 * rest. The expected texts therefore move together with the build constants.
 */
#include "common/buildinfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

// Repeats the version, code name, platform and date of the build constants, so a change to any of
// them has to be made here too.
const char kBanner[] =
    "Tarnwell Media Server (www.tarnwell.example) build v1.0.14 - Vardolin - (built for Ubuntu-16.04-x86_64 "
    "on "
    "2017-05-04T20:39:19.000)";

BuildConstants WithHost(const char* host) {
    BuildConstants constants = GetBuildConstants();
    constants.hostUname = host;
    return constants;
}

TEST(BuildInfoTest, BannerAndPlatformOfThisBuild) {
    EXPECT_EQ(GetBuildBanner(), kBanner);
    EXPECT_EQ(GetBuildPlatform(), "Ubuntu-16.04-x86_64");
}

// The first text labels the failure, the next four replace build constants, and the last two are
// the expected results. bannerEnd covers only the tail of the banner, where the missing part would
// have been.
struct PlatformCase {
    const char* name;
    const char* osName;
    const char* osVersion;
    const char* architecture;
    const char* codeName;
    const char* platform;
    const char* bannerEnd;
};

TEST(BuildInfoTest, PlatformAndBannerWithMissingParts) {
    // A missing part takes its separator with it: without a version the platform is Ubuntu-x86_64,
    // with a single hyphen. Without an OS name the whole platform is empty, although version and
    // architecture are set, and the banner drops the word "for".
    const PlatformCase cases[] = {
        {"no OS name", "", "16.04", "x86_64", "Vardolin", "",
         "Vardolin - (built on 2017-05-04T20:39:19.000)"},
        {"no OS version", "Ubuntu", "", "x86_64", "Vardolin", "Ubuntu-x86_64",
         "Vardolin - (built for Ubuntu-x86_64 on 2017-05-04T20:39:19.000)"},
        {"no architecture", "Ubuntu", "16.04", "", "Vardolin", "Ubuntu-16.04",
         "Vardolin - (built for Ubuntu-16.04 on 2017-05-04T20:39:19.000)"},
        {"no code name", "Ubuntu", "16.04", "x86_64", "", "Ubuntu-16.04-x86_64",
         "build v1.0.14 - (built for Ubuntu-16.04-x86_64 on 2017-05-04T20:39:19.000)"},
    };
    for (const PlatformCase& c : cases) {
        BuildConstants constants = GetBuildConstants();
        constants.osName = c.osName;
        constants.osVersion = c.osVersion;
        constants.architecture = c.architecture;
        constants.codeName = c.codeName;
        EXPECT_EQ(GetBuildPlatform(constants), c.platform) << c.name;
        const std::string banner = GetBuildBanner(constants);
        const std::string end = c.bannerEnd;
        // A banner shorter than the expected end would make the unsigned subtraction below wrap
        // around and substr throw.
        ASSERT_GE(banner.size(), end.size()) << c.name;
        EXPECT_EQ(banner.substr(banner.size() - end.size()), end) << c.name;
    }
}

TEST(BuildInfoTest, VersionTexts) {
    std::string fullVersion;
    // The old content shows that the text is assigned and not appended to.
    std::string shortVersion = "replaced";
    BuildVersionTexts(fullVersion, shortVersion, WithHost("Linux host 6.1.0 #1 SMP x86_64 GNU/Linux"));
    EXPECT_EQ(shortVersion, std::string(kBanner) + "\nLinux host 6.1.0 #1 SMP x86_64 GNU/Linux");
    // buildDate is the banner's time as Unix seconds, read as UTC: 1493856000 for midnight plus
    // 74359 for 20:39:19. The slash in the host line is escaped in the JSON but not in the short
    // text.
    EXPECT_EQ(fullVersion,
              std::string("{\"banner\":\"") + kBanner +
                  "\",\"buildDate\":1493930359,\"buildNumber\":\"v1.0.14\","
                  "\"builder\":{\"arch\":\"x86_64\",\"name\":\"Ubuntu\","
                  "\"uname\":\"Linux host 6.1.0 #1 SMP x86_64 GNU\\/Linux\",\"version\":\"16.04\"},"
                  "\"codeName\":\"Vardolin\",\"openSslVersion\":\"1.0.2k\","
                  "\"usrSctpVersion\":\"d350f4ec3e9bc0ed\"}");
}

TEST(BuildInfoTest, ShortVersionWithoutHostLineIsTheBannerAlone) {
    std::string fullVersion;
    std::string shortVersion;
    BuildVersionTexts(fullVersion, shortVersion, WithHost(""));
    EXPECT_EQ(shortVersion, kBanner);
    // The key stays in the JSON with an empty value.
    EXPECT_NE(fullVersion.find("\"uname\":\"\""), std::string::npos);
}

TEST(BuildInfoTest, ThisBuildsShortVersionHasAtMostTwoLines) {
    std::string fullVersion;
    std::string shortVersion;
    BuildVersionTexts(fullVersion, shortVersion);
    EXPECT_EQ(shortVersion.rfind(kBanner, 0), 0u);
    EXPECT_LE(std::count(shortVersion.begin(), shortVersion.end(), '\n'), 1);
    EXPECT_NE(shortVersion.back(), '\n');
    // The host line depends on the machine that built the program, so the test checks only that it
    // is missing exactly when the short text is the bare banner.
    EXPECT_EQ(GetBuildHostDescription().empty(), shortVersion == kBanner);
}

}  // namespace
