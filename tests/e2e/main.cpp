// The end-to-end suite runs as a signed client of the agents it starts: it
// re-executes itself from a bundle signed by the test world's identity.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "support/world.h"

int main(int argc, char** argv) {
    // The agents this suite starts take its environment, and rclone's S3
    // client fails on any value of this one.
    ::unsetenv("AWS_CA_BUNDLE");
    // A helper that left early is a failed expectation of the test that told
    // it something, not the end of the whole suite.
    std::signal(SIGPIPE, SIG_IGN);
    bool listing = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
    }
    if (!listing) companion::testing::reexecAsSignedClient(argc, argv, "E2eClient");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
