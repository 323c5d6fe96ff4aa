// Fuzzes the frame decoder and the session's dispatch: any byte string must
// be either dispatched to exactly one operation or refused, never crash.
//
//   frame_fuzzer --write-seeds DIR   writes one valid call frame per operation
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "service/protocol.h"
#include "service/wire.h"

namespace {

using namespace companion;
using namespace companion::service;

class FuzzService final : public CompanionService {
public:
    void helloWithReply(HelloArguments, ReplyOf<Op::helloWithReply> reply) override { reply(2, "fuzz"); }
};

void writeSeeds(const std::string& dir) {
    int n = 0;
#define COMPANION_OPERATION(ordinal, name, Arguments, selector, args, replies, queue, reply, feature, check) \
    {                                                                                                        \
        std::ofstream(dir + "/" #name) << encodeCall<Op::name>(ordinal, ArgumentsOf<Op::name>{});            \
        ++n;                                                                                                 \
    }
#include "service/operations.def"
    std::ofstream(dir + "/stat-with-values")
        << encodeCall<Op::rcloneStatWithConnection>(1, {{{"type", "sftp"}, {"host", "h"}}, "/p"});
    std::ofstream(dir + "/uninstall-with-values")
        << encodeCall<Op::uninstallApps>(2, {{{"/Applications/A.app", "a.b"}}});
    std::printf("wrote %d seeds to %s\n", n + 2, dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    for (int i = 1; i + 1 < *argc; ++i) {
        if (std::strcmp((*argv)[i], "--write-seeds") == 0) {
            writeSeeds((*argv)[i + 1]);
            std::exit(0);
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto service = std::make_shared<FuzzService>();
    const std::span<const std::uint8_t> frame(data, size);
    auto header = wire::decodeHeader(frame);
    if (!header || header->kind != wire::MessageKind::call) return 0;
    // Every row runs inline (no queues), so each input is done when this returns.
    (void)dispatchCall(service, header->ordinal, header->id, header->values, {}, {});
    return 0;
}
