// Verifying a bundle's signature against reading its files: how near hashing
// comes to the speed of reading (the file in the page cache, as for a client
// that just started), on one thread and on the verification's threads.
//
//   codesign [MiB]     the bundle's data file, 256 MiB unless given
//
// Each round rewrites the file's times, so that the in-memory digest cache
// never answers; figures are medians of interleaved rounds.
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
#include <vector>

#include "platform/codesign.h"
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

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    companion::testing::TempDir dir("codesign-bench");
    if (!dir.made()) return 1;
    const fs::path bundle = dir.at("Bench.app");
    fs::create_directories(bundle / "Contents/MacOS");
    // CFBundleExecutable names the file written next in Contents/MacOS, so the bulk data takes the
    // place of the bundle's executable. The temporary stream closes at the end of the statement,
    // before signing.
    std::ofstream(bundle / "Contents/Info.plist")
        << "<plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>bench</string></dict></plist>";
    const std::string data = (bundle / "Contents/MacOS/bench").string();
    {
        // The inner scope closes the stream, so the whole file is written out before signBundle
        // reads it.
        std::ofstream out(data, std::ios::binary);
        std::vector<char> block(1u << 20);
        // The xorshift state must not start at zero, because it would then stay zero. A fixed
        // start gives the same file contents on each run.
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
    // Without a root no identity is issued, and the message printed below is then the one
    // makeRootIdentity left in error.
    auto identity = root ? cs::issueIdentity(*root, request, &error) : std::nullopt;
    if (!identity || !cs::signBundle(bundle.string(), *identity, "bench", false, &error)) {
        std::fprintf(stderr, "codesign bench: %s\n", error.c_str());
        return 1;
    }
    cs::TrustStore trust;
    // The root made above is the one anchor, so the check does not depend on what the machine
    // trusts.
    trust.anchors.push_back({"Bench Root", root->key.publicKey()});
    auto code = cs::StaticCode::createWithPath(bundle.string());
    if (!code) return 1;

    const double bytes = static_cast<double>(mib) * (1u << 20);
    readOnce(data);  // into the page cache
    const std::vector<unsigned> threadCounts{1, 2, 4, 8};
    std::vector<double> read;
    // verify[i] collects the times for threadCounts[i]; the two share their index down to the
    // printing.
    std::vector<std::vector<double>> verify(threadCounts.size());
    for (int round = 0; round < 7; ++round) {
        read.push_back(readOnce(data));
        for (std::size_t i = 0; i < threadCounts.size(); ++i) {
            const unsigned threads = threadCounts[i];
            ::utimensat(AT_FDCWD, data.c_str(), nullptr, 0);  // not cached
            cs::CheckOptions options;
            options.maxThreads = threads;
            // The time and size limits are set high, so that they do not cut a large file's check
            // short.
            options.timeBudget = std::chrono::minutes(10);
            options.maxHashedBytes = UINT64_MAX;
            const auto t0 = Clock::now();
            const cs::Validity v = cs::checkValidity(*code, nullptr, trust, options);
            const double s = std::chrono::duration<double>(Clock::now() - t0).count();
            // A failed check ends the run, because its time need not cover hashing the whole file.
            if (!v.ok) {
                std::fprintf(stderr, "codesign bench: %s\n", v.error.c_str());
                return 1;
            }
            verify[i].push_back(s);
        }
    }
    // Decimal megabytes from a size in MiB: 256 MiB is 268435456 bytes, so a median of 0.1 s gives
    // about 2684 MB/s.
    const double readRate = bytes / median(read) / 1e6;
    std::printf("# codesign benchmark: %llu MiB file in the page cache, 7 rounds; verification uses up to %u threads\n",
                static_cast<unsigned long long>(mib), cs::kMaxHashThreads);
    std::printf("read_only rate=%.0fMB/s (one thread, 1 MiB reads)\n", readRate);
    for (std::size_t i = 0; i < threadCounts.size(); ++i) {
        const double rate = bytes / median(verify[i]) / 1e6;
        std::printf("verify_%u_threads rate=%.0fMB/s ratio_to_read=%.2f\n", threadCounts[i], rate, rate / readRate);
    }
    return 0;
}
