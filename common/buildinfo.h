#pragma once
// The build facts of the library and the texts made from them.
#include <cstdint>
#include <string>

#include "common/variant.h"

struct BuildConstants {
    const char* version;
    int64_t buildTime;  // seconds since the epoch, UTC
    const char* codeName;
    const char* productLine;
    const char* osName;
    const char* osVersion;
    const char* architecture;
    const char* hostUname;  // what `uname -a` printed on the build host
    int openSslMajor;
    int openSslMinor;
    int openSslPatch;
    char openSslLetter;
    const char* usrSctpVersion;
};

// The constants of this build. The functions below take others only so they can be tested.
const BuildConstants& GetBuildConstants();

Variant GetBuildInfo(const BuildConstants& constants = GetBuildConstants());
std::string GetBuildBanner(const BuildConstants& constants = GetBuildConstants());
std::string GetBuildPlatform(const BuildConstants& constants = GetBuildConstants());
std::string GetBuildHostDescription(const BuildConstants& constants = GetBuildConstants());

// The two texts handed to Java: the JSON build record, and the banner followed by the build
// host's kernel line on a second line when there is one. The JSON is appended to fullVersion;
// shortVersion is replaced.
void BuildVersionTexts(std::string& fullVersion, std::string& shortVersion,
                       const BuildConstants& constants = GetBuildConstants());
