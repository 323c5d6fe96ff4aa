// A stand-in Finder bundle (tests/helpers/finder_standin.cpp as its main
// executable) in System/Library/CoreServices under a test's system root, and
// what its log says.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/recording_tool.h"

namespace companion::testing {

class FinderBundle {
public:
    FinderBundle(const std::string& systemRoot, const std::string& bundleIdentifier)
        : bundle_(systemRoot + "/System/Library/CoreServices/Finder.app"),
          executable_(bundle_ + "/Contents/MacOS/Finder") {
        installHelper("finder_standin", executable_);
        std::ofstream(bundle_ + "/Contents/Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>CFBundleExecutable</key><string>Finder</string>"
               "<key>CFBundleIdentifier</key><string>"
            << bundleIdentifier << "</string></dict></plist>\n";
    }

    const std::string& bundle() const { return bundle_; }
    const std::string& executable() const { return executable_; }
    // A Finder started from now on ignores SIGTERM.
    void ignoreTerminate() const { std::ofstream(executable_ + ".ignore-term") << ""; }

    // "started PID" and "quit PID" lines, in order.
    std::vector<std::string> log() const {
        std::vector<std::string> lines;
        std::ifstream in(executable_ + ".log");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    std::string bundle_;
    std::string executable_;
};

}  // namespace companion::testing
