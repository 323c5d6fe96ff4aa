// Cloud files: which paths reach the file-provider tool (standardized, in
// order, one run each), and the count of runs that succeeded.
#include "images/cloud_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/recording_tool.h"
#include "support/scoped.h"

namespace companion::images {
namespace {

namespace fs = std::filesystem;
using companion::testing::RecordingTool;
using companion::testing::TempDir;
using companion::testing::ToolAnswer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class CloudFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.made());
        for (const char* name : {"a.txt", "b file.txt", "c.txt"}) std::ofstream(dir_.at(name)) << "x";
        fs::create_directories(dir_.at("folder"));
    }
    CloudFiles cloud() {
        return CloudFiles(
            CloudTools{[limits = limits_](const std::string& executable, const std::vector<std::string>& arguments,
                                          const std::optional<std::string>& input,
                                          const std::optional<platform::Environment>& environment, double limit) {
                           limits->push_back(limit);
                           return runCommand(executable, arguments, input, environment, limit);
                       },
                       tool_.path()});
    }

    TempDir dir_{"cloud-files"};
    // Built from dir_.path(), so dir_ has to be declared above it.
    RecordingTool tool_{dir_.path(), "/usr/bin/fileproviderctl"};
    std::shared_ptr<std::vector<double>> limits_ = std::make_shared<std::vector<double>>();
};

TEST_F(CloudFilesTest, CountsTheRunsThatSucceeded) {
    tool_.answers(
        {ToolAnswer{"", "", 0, 0}, ToolAnswer{"", "not in a provider's domain\n", 1, 0}, ToolAnswer{"", "", 0, 0}});
    EXPECT_EQ(cloud().evict({dir_.at("a.txt"), dir_.at("b file.txt"), dir_.at("c.txt")}), 2);
    EXPECT_THAT(tool_.argumentLists(),
                ElementsAre(ElementsAre("evict", dir_.at("a.txt")), ElementsAre("evict", dir_.at("b file.txt")),
                            ElementsAre("evict", dir_.at("c.txt"))));
    for (const auto& call : tool_.calls()) EXPECT_TRUE(call.input.empty());
    EXPECT_THAT(*limits_, ElementsAre(600, 600, 600));

    tool_.clear();
    tool_.answer(ToolAnswer{"", "", 0, 0});
    EXPECT_EQ(cloud().download({dir_.at("folder/"), dir_.at("./a.txt")}), 2);
    EXPECT_THAT(tool_.argumentLists(), ElementsAre(ElementsAre("materialize", dir_.at("folder")),
                                                   ElementsAre("materialize", dir_.at("a.txt"))));
}

TEST_F(CloudFilesTest, DropsWhatIsNotAnExistingAbsolutePath) {
    tool_.answer(ToolAnswer{"", "", 0, 0});
    const std::vector<std::string> dropped = {"a.txt", dir_.at("missing"), dir_.at("a.txt\n"), dir_.at("a\ttab"), ""};
    EXPECT_EQ(cloud().evict(dropped), 0);
    EXPECT_EQ(cloud().download({}), 0);
    EXPECT_THAT(tool_.calls(), IsEmpty());

    std::vector<std::string> mixed = dropped;
    mixed.insert(mixed.begin() + 2, dir_.at("c.txt"));
    EXPECT_EQ(cloud().download(mixed), 1);
    EXPECT_THAT(tool_.argumentLists(), ElementsAre(ElementsAre("materialize", dir_.at("c.txt"))));
}

// A tool that fails to start counts as a failure and stops nothing.
TEST_F(CloudFilesTest, ToolThatCannotStartCountsNothing) {
    // The folder "no" is never made, so the start itself fails for both paths.
    const CloudFiles missing(CloudTools{runCommand, dir_.at("no/fileproviderctl")});
    EXPECT_EQ(missing.evict({dir_.at("a.txt"), dir_.at("c.txt")}), 0);
}

}  // namespace
}  // namespace companion::images
