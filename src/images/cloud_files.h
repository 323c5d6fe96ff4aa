// Cloud-synchronised files: evicting the local copies of chosen files, and
// downloading (materializing) placeholders ahead of use, one file after
// another through the system's file-provider control tool. The answer is the
// number of files the tool reported success for; a refused path, a failed or
// unstartable run and a time-out simply do not count.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "images/disk_images.h"

namespace companion::images {

struct CloudTools {
    CommandRunner run;
    std::string fileproviderctlPath;  // /usr/bin/fileproviderctl under the system root

    static CloudTools system();
};

// The paths kept, in order and standardized: absolute, without control
// characters, naming something that exists. The others are dropped.
std::vector<std::string> keptCloudPaths(const std::vector<std::string>& paths);

class CloudFiles {
public:
    explicit CloudFiles(CloudTools tools) : tools_(std::move(tools)) {}

    // evictFromCloudWithPaths:reply: -- refuses nothing where the call
    // arrives: the paths are checked here, in the job, where a stat that
    // waits on the provider holds no other call of the client.
    void evictFromCloudWithPaths(std::vector<std::string> paths, feature::Reply<std::int64_t> reply) const {
        reply(evict(paths));
    }
    std::int64_t evict(const std::vector<std::string>& paths) const { return runEach("evict", paths); }
    // downloadFromCloudWithPaths:reply:
    void downloadFromCloudWithPaths(std::vector<std::string> paths, feature::Reply<std::int64_t> reply) const {
        reply(download(paths));
    }
    std::int64_t download(const std::vector<std::string>& paths) const { return runEach("materialize", paths); }

private:
    std::int64_t runEach(std::string_view verb, const std::vector<std::string>& paths) const;

    CloudTools tools_;
};

}  // namespace companion::images
