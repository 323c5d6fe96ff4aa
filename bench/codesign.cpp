// Verifying a bundle's signature against reading its files: how near hashing
// comes to the speed of reading (the file in the page cache, as for a client
// that just started), on one thread and on the verification's threads; and
// a bundle of many small files and symbolic links verified again with its
// digests cached (a client admitted once more), against a bare lstat walk of
// the same tree.
//
//   codesign [MiB]     the bundle's data file, 256 MiB unless given
//
// Each round rewrites the file's times, so that the in-memory digest cache
// never answers; figures are medians of interleaved rounds.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/codesign/codesign.h"
#include "support/scoped.h"

namespace {

namespace fs = std::filesystem;
namespace cs = companion::codesign;
using Clock = std::chrono::steady_clock;

// Sorts its own copy, so the caller's round order stays. Needs at least one value; for the seven
// rounds here it returns index 3, the fourth smallest, and for an even count the upper of the two
// middle values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Seconds to read the file once with 1 MiB reads.
double readOnce(const std::string& path) {
    // Allocated and zero-filled before the clock starts, so touching the buffer's pages for the
    // first time is not counted as reading.
    std::vector<char> buffer(1u << 20);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::exit(1);
    const auto t0 = Clock::now();
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    ::close(fd);
    return s;
}

// Entries under the folder `dirfd`, each lstat'ed, as the verification's
// walk does without comparing anything.
std::size_t lstatWalk(int dirfd) {
    const int listing = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) std::exit(1);
    ::rewinddir(dir);  // the copy shares the offset of the last walk
    std::size_t entries = 0;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.' && (e->d_name[1] == '\0' || (e->d_name[1] == '.' && e->d_name[2] == '\0'))) continue;
        struct stat st {};
        if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) std::exit(1);
        ++entries;
        if (S_ISDIR(st.st_mode)) {
            const int sub = ::openat(dirfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            entries += lstatWalk(sub);
            ::close(sub);
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            if (::readlinkat(dirfd, e->d_name, target, sizeof target) < 0) std::exit(1);
        }
    }
    ::closedir(dir);
    return entries;
}

// 24 folders of 40 files of 1 KiB, and 120 links between them (a signature
// of about half its bound).
void makeManyFiles(const fs::path& bundle) {
    fs::create_directories(bundle / "Contents/MacOS");
    std::ofstream(bundle / "Contents/Info.plist")
        << "<plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>bench</string></dict></plist>";
    std::ofstream(bundle / "Contents/MacOS/bench") << "#!/bin/sh\n";
    fs::permissions(bundle / "Contents/MacOS/bench", fs::perms(0755));
    const std::string kilobyte(1024, 'k');
    for (int d = 0; d < 24; ++d) {
        const fs::path folder = bundle / "Contents/Resources" / ("d" + std::to_string(d));
        fs::create_directories(folder);
        for (int f = 0; f < 40; ++f) std::ofstream(folder / ("f" + std::to_string(f))) << kilobyte << d << f;
        for (int l = 0; l < 5; ++l) {
            fs::create_symlink("../d" + std::to_string((d + l + 1) % 24) + "/f" + std::to_string(l),
                               folder / ("link" + std::to_string(l)));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    companion::testing::TempDir dir("codesign-bench");
    if (!dir.made()) return 1;
    const fs::path bundle = dir.at("Bench.app");
    fs::create_directories(bundle / "Contents/MacOS");
    std::ofstream(bundle / "Contents/Info.plist")
        << "<plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>bench</string></dict></plist>";
    const std::string data = (bundle / "Contents/MacOS/bench").string();
    {
        std::ofstream out(data, std::ios::binary);
        std::vector<char> block(1u << 20);
        std::uint64_t x = 88172645463325252ull;
        for (std::uint64_t m = 0; m < mib; ++m) {
            for (char& c : block) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                c = static_cast<char>(x);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    std::string error;
    auto root = cs::makeRootIdentity("Bench Root", &error);
    cs::IdentityRequest request;
    request.subject = {{"OU", "BENCHTEAM0"}};
    request.teamIdentifier = "BENCHTEAM0";
    auto identity = root ? cs::issueIdentity(*root, request, &error) : std::nullopt;
    if (!identity || !cs::signBundle(bundle.string(), *identity, "bench", false, &error)) {
        std::fprintf(stderr, "codesign bench: %s\n", error.c_str());
        return 1;
    }
    cs::TrustStore trust;
    trust.anchors.push_back({"Bench Root", root->key.publicKey()});
    auto code = cs::StaticCode::createWithPath(bundle.string());
    if (!code) return 1;

    const double bytes = static_cast<double>(mib) * (1u << 20);
    readOnce(data);  // into the page cache
    const std::vector<unsigned> threadCounts{1, 2, 4, 8};
    std::vector<double> read;
    std::vector<std::vector<double>> verify(threadCounts.size());
    for (int round = 0; round < 7; ++round) {
        read.push_back(readOnce(data));
        for (std::size_t i = 0; i < threadCounts.size(); ++i) {
            const unsigned threads = threadCounts[i];
            ::utimensat(AT_FDCWD, data.c_str(), nullptr, 0);  // not cached
            cs::CheckOptions options;
            options.maxThreads = threads;
            options.timeBudget = std::chrono::minutes(10);
            options.maxHashedBytes = UINT64_MAX;
            const auto t0 = Clock::now();
            const cs::Validity v = cs::checkValidity(*code, nullptr, trust, options);
            const double s = std::chrono::duration<double>(Clock::now() - t0).count();
            if (!v.ok) {
                std::fprintf(stderr, "codesign bench: %s\n", v.error.c_str());
                return 1;
            }
            verify[i].push_back(s);
        }
    }

    // Many small files, their digests cached once they have settled.
    const fs::path many = dir.at("Many.app");
    makeManyFiles(many);
    if (!cs::signBundle(many.string(), *identity, "bench", false, &error)) {
        std::fprintf(stderr, "codesign bench: %s\n", error.c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::nanoseconds(cs::kDigestSettleNanoseconds) +
                                std::chrono::milliseconds(100));
    auto manyCode = cs::StaticCode::createWithPath(many.string());
    if (!manyCode || !cs::checkValidity(*manyCode, nullptr, trust).ok) return 1;
    const int manyFd = ::open(many.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::vector<double> walk;
    std::vector<double> cached;
    std::size_t entries = 0;
    for (int round = 0; round < 31; ++round) {
        auto t0 = Clock::now();
        entries = lstatWalk(manyFd);
        walk.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        t0 = Clock::now();
        const cs::Validity v = cs::checkValidity(*manyCode, nullptr, trust);
        cached.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        if (!v.ok) {
            std::fprintf(stderr, "codesign bench: %s\n", v.error.c_str());
            return 1;
        }
    }
    ::close(manyFd);

    const double readRate = bytes / median(read) / 1e6;
    std::printf("# codesign benchmark: %llu MiB file in the page cache, 7 rounds; verification uses up to %u threads\n",
                static_cast<unsigned long long>(mib), cs::kMaxHashThreads);
    std::printf("read_only rate=%.0fMB/s (one thread, 1 MiB reads)\n", readRate);
    for (std::size_t i = 0; i < threadCounts.size(); ++i) {
        const double rate = bytes / median(verify[i]) / 1e6;
        std::printf("verify_%u_threads rate=%.0fMB/s ratio_to_read=%.2f\n", threadCounts[i], rate, rate / readRate);
    }
    std::printf("lstat_walk entries=%zu time=%.2fms (31 rounds)\n", entries, median(walk) * 1e3);
    std::printf("verify_cached time=%.2fms ratio_to_walk=%.2f\n", median(cached) * 1e3, median(cached) / median(walk));
    return 0;
}
