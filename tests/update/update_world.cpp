#include "update/update_world.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <nettle/sha2.h>

#include "build_settings.h"
#include "platform/codesign/codesign.h"
#include "platform/os/mount_table.h"
#include "process/runner.h"
#include "support/files.h"
#include "support/line_reader.h"
#include "support/recording_tool.h"
#include "support/scoped.h"
#include "support/world.h"

namespace companion::testing::updates {

namespace fs = std::filesystem;

namespace {

// Being noreturn lets callers dereference a result right after the failed check, with no else
// branch.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

void mustWrite(const std::string& path, const std::string& text) {
    if (!writeText(path, text)) fail("cannot write " + path);
}

// Turns a non-zero exit status into an exception that carries the program's error output, so a
// broken setup step stops the test where it happened.
void mustRun(const std::string& program, const std::vector<std::string>& arguments) {
    const CommandResult r = runCommand(program, arguments, std::nullopt, std::nullopt, 60);
    if (r.status != 0) fail(program + " failed (" + std::to_string(r.status) + "): " + r.errorOutput);
}

std::vector<nlohmann::json> jsonLines(const std::string& path) {
    std::vector<nlohmann::json> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // With exceptions switched off, parse returns a discarded value for bad input. A blank
        // line, or a last line the child has only half written, is therefore skipped and can be
        // picked up whole by a later call.
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
}

// Reads one line of a child's standard output within `seconds`.
std::optional<std::string> firstLine(platform::Process& process, double seconds) {
    LineReader reader(process.fd(platform::Stream::output));
    // The wait is cut to whole milliseconds: 20 seconds becomes 20000, and 0.0005 becomes 0.
    return reader.next(std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
}

std::string infoPlist(const BundleRecipe& recipe) {
    const std::string build = recipe.buildText.value_or(std::to_string(recipe.build));
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\"><dict>\n"
           "<key>CFBundleIdentifier</key><string>es.quillorbit.tavio.companion</string>\n"
           "<key>CFBundleExecutable</key><string>Tavio Files Companion</string>\n"
           "<key>CFBundleShortVersionString</key><string>" +
           recipe.version +
           "</string>\n"
           "<key>CFBundleVersion</key><string>" +
           build +
           "</string>\n"
           "</dict></plist>\n";
}

}  // namespace

bool canMountImages() {
    return ::geteuid() == 0 && fs::exists("/dev/loop-control") && fs::exists("/usr/bin/mksquashfs");
}

// ---- Server ----

std::unique_ptr<UpdateServer> UpdateServer::start(const std::string& dir) {
    std::unique_ptr<UpdateServer> s(new UpdateServer());
    s->dir_ = dir;
    fs::create_directories(dir);
    s->caFile_ = dir + "/ca.pem";
    const std::string openssl = "/usr/bin/openssl";
    if (!fs::exists(dir + "/server.pem")) {
        mustRun(openssl,
                {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 dir + "/ca.key", "-out", s->caFile_, "-days", "30", "-subj", "/CN=Update Test CA", "-addext",
                 "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
        mustRun(openssl, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                          dir + "/server.key", "-out", dir + "/server.csr", "-subj",
                          std::string("/CN=") + build::updateServerHost});
        mustWrite(dir + "/server.ext",
                  std::string("subjectAltName=DNS:") + build::updateServerHost + "\nextendedKeyUsage=serverAuth\n");
        mustRun(openssl,
                {"x509", "-req", "-in", dir + "/server.csr", "-CA", s->caFile_, "-CAkey", dir + "/ca.key",
                 "-CAcreateserial", "-out", dir + "/server.pem", "-days", "30", "-extfile", dir + "/server.ext"});
    }
    mustWrite(dir + "/routes.json", "{}");
    mustWrite(dir + "/requests.log", "");
    platform::SpawnOptions options;
    options.executable = "/usr/bin/python3";
    options.arguments = {std::string(COMPANION_SOURCE_DIR) + "/tests/update/https_server.py", dir + "/server.pem",
                         dir + "/server.key", dir + "/routes.json", dir + "/requests.log"};
    options.stdoutMode = platform::SpawnOptions::Stdio::pipe;
    options.stderrMode = platform::SpawnOptions::Stdio::inherit;
    std::string error;
    s->process_ = platform::Process::spawn(options, &error);
    if (!s->process_) fail("cannot start the update server: " + error);
    const auto port = firstLine(*s->process_, 20);
    if (!port) fail("the update server did not start");
    s->port_ = std::stoi(*port);
    return s;
}

UpdateServer::~UpdateServer() {
    if (process_ && process_->isRunning()) {
        // SIGKILL needs no cooperation from the child, and the wait after it collects the exit
        // status so that no zombie remains.
        process_->signal(SIGKILL);
        (void)process_->waitUntilExit();
    }
}

std::string UpdateServer::connectTo() const {
    return std::string(build::updateServerHost) + ":443:127.0.0.1:" + std::to_string(port_);
}

platform::UrlSettings UpdateServer::settings() const {
    platform::UrlSettings s;
    s.caFile = caFile_;
    s.connectTo = connectTo();
    return s;
}

void UpdateServer::route(const std::string& path, const nlohmann::json& route) {
    if (route.is_null()) {
        routes_.erase(path);
    } else {
        routes_[path] = route;
    }
    mustWrite(dir_ + "/routes.tmp", routes_.dump());
    fs::rename(dir_ + "/routes.tmp", dir_ + "/routes.json");
}

std::vector<nlohmann::json> UpdateServer::requests() const { return jsonLines(dir_ + "/requests.log"); }

std::vector<std::string> UpdateServer::requestedPaths() const {
    std::vector<std::string> out;
    // A record without a path yields an empty string, which keeps this list in step with
    // requests().
    for (const auto& r : requests()) out.push_back(r.value("path", ""));
    return out;
}

void UpdateServer::forgetRequests() { mustWrite(dir_ + "/requests.log", ""); }

// ---- Bundles and images ----

void makeBundle(const std::string& path, const BundleRecipe& recipe) {
    std::error_code ec;
    fs::remove_all(path, ec);
    fs::create_directories(path + "/Contents/MacOS");
    fs::create_directories(path + "/Contents/Resources");
    mustWrite(path + "/Contents/Info.plist", infoPlist(recipe));
    const std::string exe = path + "/Contents/MacOS/Tavio Files Companion";
    if (recipe.executableFrom) {
        fs::copy_file(*recipe.executableFrom, exe, fs::copy_options::overwrite_existing);
    } else {
        // Says it started, where a test asks it to.
        mustWrite(exe, "#!/bin/sh\n[ -n \"$COMPANION_TEST_LAUNCH_LOG\" ] && echo \"build " +
                           std::to_string(recipe.build) + " $*\" >> \"$COMPANION_TEST_LAUNCH_LOG\"\nexit 0\n");
    }
    ::chmod(exe.c_str(), 0755);
    for (int i = 0; i < recipe.resourceFiles; ++i) {
        mustWrite(path + "/Contents/Resources/file-" + std::to_string(i) + ".txt",
                  "build " + std::to_string(recipe.build) + " resource " + std::to_string(i) + "\n");
    }
    if (recipe.largeResourceBytes != 0) {
        std::string bytes(recipe.largeResourceBytes, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
        mustWrite(path + "/Contents/Resources/large.bin", bytes);
    }
    if (recipe.stringTables) {
        for (const char* language : {"en.lproj", "fr.lproj"}) {
            fs::copy(std::string(COMPANION_SOURCE_DIR) + "/src/resources/" + language,
                     path + "/Contents/Resources/" + language, fs::copy_options::recursive);
        }
    }
    fs::create_symlink("Resources/file-0.txt", path + "/Contents/first-resource");
    if (!recipe.sign) return;
    std::string error;
    auto id = codesign::loadIdentity(World::shared().identityDir(recipe.identity), &error);
    if (!id) fail("no identity " + recipe.identity + ": " + error);
    if (!codesign::signBundle(path, *id, recipe.identifier, recipe.notarized, &error)) fail("cannot sign: " + error);
}

void signEditedListing(const std::string& path, const std::string& identity,
                       const std::function<void(nlohmann::json& files)>& edit) {
    std::string error;
    auto id = codesign::loadIdentity(World::shared().identityDir(identity), &error);
    if (!id) fail("no identity " + identity + ": " + error);
    const std::string file = path + "/" + codesign::kSignatureFile;
    nlohmann::json document = nlohmann::json::parse(readText(file));
    edit(document["payload"]["files"]);
    const std::vector<std::uint8_t> signature = id->key.sign(document["payload"].dump());
    document["signature"] = hexOf(std::string(signature.begin(), signature.end()));
    mustWrite(file, document.dump(1));
}

void makeImage(const std::string& content, const std::string& imagePath) {
    std::error_code ec;
    fs::remove(imagePath, ec);
    // mksquashfs adds to an existing image by default; -noappend makes it start a new one even if
    // the removal above failed.
    mustRun("/usr/bin/mksquashfs", {content, imagePath, "-noappend", "-quiet", "-no-progress"});
}

std::string sha256Hex(const std::string& path) {
    const std::string bytes = readText(path);
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    return hexOf(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
}

void installDiskImageTool(const std::string& systemRoot) { installHelper("hdiutil", systemRoot + "/usr/bin/hdiutil"); }

TreeSnapshot snapshot(const std::string& root) {
    TreeSnapshot out;
    std::error_code ec;
    // symlink_status looks at the item itself, so a dangling link at root still counts as present.
    // A missing root gives an empty map, while an empty folder gives the single entry ".".
    if (!fs::exists(fs::symlink_status(root, ec))) return out;
    struct stat top {};
    ::lstat(root.c_str(), &top);
    out["."] = "mode " + std::to_string(top.st_mode);
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string p = it->path().string();
        struct stat st {};
        ::lstat(p.c_str(), &st);
        // st_mode holds the file type as well as the permissions and is printed in decimal: a
        // regular file with mode 0644 reads "mode 33188". A changed type or permission therefore
        // shows up as a difference.
        std::string value = "mode " + std::to_string(st.st_mode);
        if (S_ISLNK(st.st_mode)) {
            // Links are recorded by their target text and not followed, so retargeting one is
            // noticed even if both targets hold the same bytes.
            value += " -> " + fs::read_symlink(p, ec).string();
        } else if (S_ISREG(st.st_mode)) {
            value += " " + readText(p);
        }
        out[it->path().lexically_relative(root).string()] = value;
    }
    return out;
}

std::vector<std::string> entriesStartingWith(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    std::error_code ec;
    // Errors end the loop instead of throwing, so a folder that does not exist gives an empty
    // list.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) == 0) out.push_back(name);
    }
    return out;
}

std::vector<std::string> mountsBelow(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& [point, type] : platform::readMountTable()) {
        // The added slash stops siblings from matching: for "/tmp/a", "/tmp/a/m" counts but
        // "/tmp/ab" does not.
        if (point == dir || point.rfind(dir + "/", 0) == 0) out.push_back(point);
    }
    return out;
}

// ---- Notifications ----

std::unique_ptr<NotificationBus> NotificationBus::start(const std::string& dir, const std::string& response) {
    std::unique_ptr<NotificationBus> b(new NotificationBus());
    fs::create_directories(dir);
    b->recordFile_ = dir + "/notifications.log";
    mustWrite(b->recordFile_, "");
    platform::SpawnOptions daemon;
    daemon.executable = "/usr/bin/dbus-daemon";
    daemon.arguments = {"--session", "--nofork", "--address=unix:path=" + dir + "/bus.socket", "--print-address=1"};
    daemon.stderrMode = platform::SpawnOptions::Stdio::inherit;
    std::string error;
    b->daemon_ = platform::Process::spawn(daemon, &error);
    if (!b->daemon_) fail("cannot start dbus-daemon: " + error);
    const auto address = firstLine(*b->daemon_, 20);
    if (!address) fail("dbus-daemon printed no address");
    b->address_ = *address;
    platform::SpawnOptions server;
    server.executable = std::string(COMPANION_HELPERS_DIR) + "/notification_server";
    server.arguments = {b->recordFile_, response};
    platform::Environment env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    env["DBUS_SESSION_BUS_ADDRESS"] = b->address_;
    server.environment = env;
    server.stderrMode = platform::SpawnOptions::Stdio::inherit;
    b->server_ = platform::Process::spawn(server, &error);
    if (!b->server_) fail("cannot start the notification server: " + error);
    if (firstLine(*b->server_, 20) != "ready") fail("the notification server did not start");
    return b;
}

NotificationBus::~NotificationBus() {
    // Stops the service before the bus it is connected to, the reverse of the start order.
    for (auto* p : {&server_, &daemon_}) {
        if (*p && (*p)->isRunning()) {
            (*p)->signal(SIGKILL);
            (void)(*p)->waitUntilExit();
        }
    }
}

std::vector<nlohmann::json> NotificationBus::notifications() const { return jsonLines(recordFile_); }

bool NotificationBus::waitForNotifications(std::size_t count, double seconds) const {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    while (notifications().size() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string updaterPreferencesFile(const std::string& home) {
    return home + "/Library/Preferences/es.quillorbit.tavio.companion.plist";
}

}  // namespace companion::testing::updates
