// Runs calls of the remote-storage library in a process of its own, for the
// tests of what happens once per process or between processes.
//   remote_probe paths                 rclonePath (or "-"), companionConfigPath, userConfigPath
//   remote_probe paths-once FILE       rclonePath, then FILE made executable, rclonePath again
//   remote_probe import SRC DST [GO]   importUserRemotes, the names copied one a line; with
//                                      GO, first waits until the file GO exists
//   remote_probe environment N FILE    rcloneEnvironment from N threads at once, then a
//                                      "velk-box" section appended to FILE and one more
//                                      build; prints RCLONE_CONFIG
//   remote_probe environment-after GO  waits until the file GO exists, then builds one
//                                      rcloneEnvironment (the process's one-time import);
//                                      prints RCLONE_CONFIG
//   remote_probe resolve PATH K=V...   resolveConnection: "address=..." and "env:K=V" lines, or "refused"
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "rclone/rclone_config.h"
#include "rclone/rclone_tool.h"
#include "remote/connection_description.h"

using namespace companion::rclone;
using companion::remote::ConnectionDescription;
using companion::remote::resolveConnection;

namespace {

void printPath(const std::optional<std::string>& path) { std::cout << (path ? *path : std::string("-")) << "\n"; }

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return 2;
    const std::string& command = args[0];
    if (command == "paths") {
        printPath(rclonePath());
        std::cout << companionConfigPath() << "\n" << userConfigPath() << "\n";
        return 0;
    }
    if (command == "paths-once" && args.size() == 2) {
        printPath(rclonePath());
        if (::chmod(args[1].c_str(), 0755) != 0) return 3;
        printPath(rclonePath());
        return 0;
    }
    if (command == "import" && (args.size() == 3 || args.size() == 4)) {
        if (args.size() == 4) {
            struct stat info {};
            while (::stat(args[3].c_str(), &info) != 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        for (const auto& name : importUserRemotes(args[1], args[2])) std::cout << name << "\n";
        return 0;
    }
    if (command == "environment" && args.size() == 3) {
        std::vector<std::thread> threads;
        std::vector<std::string> seen(static_cast<size_t>(std::stoi(args[1])));
        for (auto& slot : seen) {
            threads.emplace_back([&slot] { slot = rcloneEnvironment()["RCLONE_CONFIG"]; });
        }
        for (auto& thread : threads) thread.join();
        for (const auto& config : seen) {
            if (config != seen.front()) return 4;
        }
        if (FILE* file = std::fopen(args[2].c_str(), "a")) {
            std::fputs("\n[velk-box]\ntype = box\n", file);
            std::fclose(file);
        }
        if (rcloneEnvironment()["RCLONE_CONFIG"] != seen.front()) return 4;
        std::cout << seen.front() << "\n";
        return 0;
    }
    if (command == "environment-after" && args.size() == 2) {
        struct stat info {};
        while (::stat(args[1].c_str(), &info) != 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::cout << rcloneEnvironment()["RCLONE_CONFIG"] << "\n";
        return 0;
    }
    if (command == "resolve" && args.size() >= 2) {
        ConnectionDescription connection;
        for (size_t i = 2; i < args.size(); ++i) {
            auto equals = args[i].find('=');
            if (equals == std::string::npos) return 2;
            connection[args[i].substr(0, equals)] = args[i].substr(equals + 1);
        }
        auto target = resolveConnection(connection, args[1]);
        if (!target) {
            std::cout << "refused\n";
            return 0;
        }
        std::cout << "address=" << target->address << "\n";
        for (const auto& [key, value] : target->env) std::cout << "env:" << key << "=" << value << "\n";
        return 0;
    }
    return 2;
}
