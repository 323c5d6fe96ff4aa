#include "platform/os/mount_table.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>

#include "support/scoped.h"

namespace companion::platform {
namespace {

namespace fs = std::filesystem;

// The mount point is the fifth field and the type is the first one after the lone "-", with any
// number of optional fields between. Three octal digits after a backslash stand for one byte, so
// "\040" is a space, while "\back" and "\04" stay as written. Lines lacking the separator, the
// type, the options or an absolute mount point are dropped without affecting their neighbours.
TEST(MountInfo, ParsesMountPointsAndTypes) {
    const std::string text =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "46 28 0:41 / /t/mnt\\040sp rw,nosuid,nodev,relatime - fuse.rclone mylocal:/t/src rw,user_id=0\n"
        "47 28 0:42 / /t/tab\\011nl\\012bs\\134end rw - tmpfs tmpfs rw\n"
        "48 28 0:43 / /t/no-optional rw - nfs host:/x rw\n"
        "49 28 0:44 / /t/two\\040optional rw shared:5 master:2 - xfs /dev/sdb rw\n"
        "50 28 0:45 / /t/lone\\back\\04 rw - tmpfs tmpfs rw\n"
        "60 28 0:46 / /t/dup rw - tmpfs tmpfs rw\n"
        "61 60 0:47 / /t/dup rw - fuse.rclone remote: rw\n"
        "garbage line without separator\n"
        "62 28 0:48 / /t/no-type rw -\n"
        "63 28 0:49 / /t/short - ext4 /dev/x rw\n"
        "64 28 0:50 / relative rw - ext4 /dev/x rw\n"
        "\n"
        "65 28 0:51 / /t/last-line-unterminated rw - btrfs /dev/y rw";
    const MountTable expected = {
        {"/", "ext4"},
        {"/t/mnt sp", "fuse.rclone"},
        {"/t/tab\tnl\nbs\\end", "tmpfs"},
        {"/t/no-optional", "nfs"},
        {"/t/two optional", "xfs"},
        {"/t/lone\\back\\04", "tmpfs"},
        {"/t/dup", "fuse.rclone"},  // the later entry wins
        {"/t/last-line-unterminated", "btrfs"},
    };
    EXPECT_EQ(parseMountInfo(text), expected);
    EXPECT_TRUE(parseMountInfo("").empty());
}

TEST(MountInfo, ReadsTheKernelTable) {
    auto table = readMountTable();
    // Counted before the lookup, because operator[] would insert an empty entry for a missing key.
    ASSERT_EQ(table.count("/"), 1u);
    EXPECT_FALSE(table["/"].empty());
    EXPECT_EQ(table.count("/proc"), 1u);
    EXPECT_EQ(table["/proc"], "proc");
}

TEST(MountInfo, SeesANewMountWithAnEscapedName) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    testing::TempDir dir("mount_table_test");
    ASSERT_TRUE(dir.made());
    const std::string point = dir.at("with space\tand tab");
    fs::create_directory(point);
    // Root inside a container may still lack the right to mount, hence a skip and not a failure.
    if (mount("tmpfs", point.c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "tmpfs mount not permitted here";
    }
    auto mounted = readMountTable();
    // Unmounted before any assertion, so a failing check cannot leave the mount behind inside the
    // temporary folder.
    umount(point.c_str());
    auto after = readMountTable();

    ASSERT_EQ(mounted.count(point), 1u);
    EXPECT_EQ(mounted[point], "tmpfs");
    EXPECT_EQ(after.count(point), 0u);
}

}  // namespace
}  // namespace companion::platform
