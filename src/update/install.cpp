#include "update/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nettle/sha2.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "build_settings.h"
#include "platform/codesign/codesign.h"
#include "platform/os/files.h"
#include "platform/standins/localized.h"
#include "platform/os/locations.h"
#include "platform/os/log.h"
#include "platform/os/mount_table.h"
#include "platform/os/child_process.h"
#include "platform/os/text.h"
#include "platform/os/unique_fd.h"
#include "process/runner.h"

namespace companion::update {
namespace {

using platform::localized;

namespace fs = std::filesystem;

// These prefixes are used both to create names and to recognise them in removeLeftovers. After a
// change, folders left under the old prefix are no longer swept.
constexpr const char* kWorkPrefix = "companion-update-";
constexpr const char* kStagingPrefix = ".Tavio Files Companion ";
constexpr const char* kLockName = "companion-update.lock";

constexpr const char* kSignatureInvalid =
    "La signature de la nouvelle version n'est pas valide : rien n'a été installé.";
constexpr const char* kBuildDiffers = "La version téléchargée n'est pas celle annoncée.";
constexpr const char* kReplaceFailed = "Impossible de remplacer l'application (%@). Téléchargez-la depuis le site.";

std::string uuidText() {
    unsigned char b[16] = {};
    std::size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted, so only positive counts
    // advance and the rest is requested again.
    while (got < sizeof b) {
        const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    // Sets the version 4 and variant bits of a random UUID: 0xAB in byte 6 becomes 0x4B, and 0xFF
    // in byte 8 becomes 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 land at text offsets 8, 13, 18 and 23, the positions
        // isUuidText expects.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 15];
    }
    return out;
}

// Checks the shape only: 36 characters, dashes in place, hex digits of either case elsewhere.
// removeLeftovers deletes by this answer, so loosening it widens what gets deleted.
bool isUuidText(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

std::string hdiutil() { return platform::resolveSystemPath("/usr/bin/hdiutil"); }

// Best effort: the result is dropped so that cleanup goes on. Call it before removing the work
// folder, because the mount point lies inside that folder.
void detach(const std::string& mountPoint) {
    (void)runCommand(hdiutil(), {"detach", "-force", mountPoint}, std::nullopt, std::nullopt, 30);
}

// A path that does not exist is no error for remove_all, so failure paths may call this before
// anything was created. Other errors are ignored too, and what remains keeps a name that a later
// sweep recognises.
void removeTree(const std::string& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// The callback is optional and runs synchronously on the installing thread. It is called per chunk
// while downloading and per entry while copying, so a slow one slows the installation.
void reach(const InstallJob& job, InstallStep step) {
    if (job.stepReached) job.stepReached(step);
}

std::string lowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string downloadFailure(platform::UrlError error) {
    switch (error) {
        case platform::UrlError::timedOut:
            return localized("La requête a expiré.");
        case platform::UrlError::cannotConnect:
            return localized("Impossible de se connecter au serveur.");
        case platform::UrlError::secureConnection:
            return localized("Une erreur SSL s'est produite : la connexion sécurisée au serveur est impossible.");
        case platform::UrlError::tooLarge:
            return localized("Le fichier téléchargé dépasse la taille permise.");
        // A redirect away from the update host is refused as its address would be.
        case platform::UrlError::redirectRefused:
            return localized("Adresse de téléchargement refusée.");
        default:
            return localized("Téléchargement impossible.");
    }
}

// The application at `path` satisfies the release requirement and carries
// `build`: nullopt, or the message of what is wrong.
std::optional<std::string> verifyApplication(const std::string& path, std::int64_t build) {
    // The signature is judged before Info.plist is read, so the build number compared below comes
    // from a bundle that has already met the requirement.
    const auto code = codesign::StaticCode::createWithPath(path);
    const auto requirement = codesign::requirementCreateWithString(releaseRequirement());
    if (!code || !requirement) return localized(kSignatureInvalid);
    const codesign::Validity validity =
        codesign::checkValidity(*code, requirement->get(), codesign::TrustStore::fromSetting());
    if (!validity.ok) {
        platform::logLine("update: signature of " + path + " refused: " + validity.error);
        return localized(kSignatureInvalid);
    }
    const auto bundle = platform::Bundle::open(path);
    // A bundle that cannot be opened, a missing key and an unparsable number all end as nullopt,
    // and give the same message as a different build.
    const auto text = bundle ? bundle->infoString("CFBundleVersion") : std::nullopt;
    const auto number = text ? parseBuild(*text) : std::nullopt;
    if (!number || *number != build) return localized(kBuildDiffers);
    return std::nullopt;
}

// A real folder, not a link to one.
bool isDirectoryItem(const std::string& path) {
    // lstat describes the link itself, so a link to a folder fails S_ISDIR; a missing path also
    // gives false.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What failed while the application was copied or put in place.
struct ReplaceFailure {
    int error = 0;     // errno
    std::string path;  // what it concerned
};

// The cause of a failed replacement in the user's language (its errno goes
// to the log): the platform's own texts are English only.
std::string replaceCause(int error) {
    switch (error) {
        case ENOSPC:
            return localized("plus d'espace libre sur le volume");
        case EDQUOT:
            return localized("quota d'espace disque dépassé");
        case EROFS:
            return localized("volume en lecture seule");
        case EACCES:
            return localized("accès refusé");
        case EPERM:
            return localized("opération non permise");
        case EIO:
            return localized("erreur de lecture ou d'écriture sur le disque");
        case ENOENT:
            return localized("fichier ou dossier introuvable");
        case ENAMETOOLONG:
            return localized("nom de fichier trop long");
        default: {
            const char* name = ::strerrorname_np(error);
            return localized("erreur système %@", {name != nullptr ? name : std::to_string(error)});
        }
    }
}

std::string replaceFailed(const ReplaceFailure& failure, std::string_view doing) {
    const char* name = ::strerrorname_np(failure.error);
    platform::logLine("update: " + std::string(doing) + ": " + failure.path + ": " +
                      platform::errorText(failure.error) + " (" +
                      (name != nullptr ? name : std::to_string(failure.error)) + ")");
    return localized(kReplaceFailed, {replaceCause(failure.error)});
}

bool failedWith(ReplaceFailure* failure, int error, std::string path) {
    failure->error = error;
    failure->path = std::move(path);
    return false;
}

// Copies the open file `from` to the new file `to`; the data only.
bool copyData(int from, int to, const std::string& path, ReplaceFailure* failure) {
    bool plainCopy = false;
    std::vector<char> buffer;
    for (;;) {
        ssize_t n = 0;
        if (!plainCopy) {
            n = ::copy_file_range(from, nullptr, to, nullptr, 1u << 30, 0);
            if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                // Not between these file systems: read and write. Nothing
                // was copied by a call that failed.
                plainCopy = true;
                buffer.resize(256u << 10);
                continue;
            }
        } else {
            n = ::read(from, buffer.data(), buffer.size());
            for (ssize_t written = 0; n > 0 && written < n;) {
                const ssize_t w = ::write(to, buffer.data() + written, static_cast<std::size_t>(n - written));
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) return failedWith(failure, errno, path);
                written += w;
            }
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failedWith(failure, errno, path);
        if (n == 0) return true;
    }
}

// Copies the folder `from` into the new folder `to` (both open), item by
// item: folders made 0755, files 0755 when their owner may execute them and
// 0644 otherwise, symbolic links as they are. No other bit of the image is
// carried over: an image may hold setuid, setgid or world-writable items,
// and the installer may run as root. Anything else fails.
bool copyFolder(int from, int to, const std::string& relative, const InstallJob& job, ReplaceFailure* failure) {
    const int listing = ::fcntl(from, F_DUPFD_CLOEXEC, 0);
    DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
    if (dir == nullptr) {
        if (listing >= 0) ::close(listing);
        return failedWith(failure, errno, relative);
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (e == nullptr) {
            if (errno != 0) return failedWith(failure, errno, relative);
            return true;
        }
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = relative + "/" + name;
        struct stat st {};
        if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failedWith(failure, errno, path);
        if (S_ISDIR(st.st_mode)) {
            if (::mkdirat(to, name.c_str(), 0700) != 0) return failedWith(failure, errno, path);
            platform::UniqueFd source(::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!source) return failedWith(failure, errno, path);
            platform::UniqueFd target(::openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!target) return failedWith(failure, errno, path);
            if (!copyFolder(source.get(), target.get(), path, job, failure)) return false;
            if (::fchmod(target.get(), 0755) != 0) return failedWith(failure, errno, path);
        } else if (S_ISLNK(st.st_mode)) {
            std::string link(static_cast<std::size_t>(st.st_size) + 1, '\0');
            const ssize_t n = ::readlinkat(from, name.c_str(), link.data(), link.size());
            if (n < 0) return failedWith(failure, errno, path);
            if (static_cast<std::size_t>(n) >= link.size()) return failedWith(failure, EIO, path);
            link.resize(static_cast<std::size_t>(n));
            if (::symlinkat(link.c_str(), to, name.c_str()) != 0) return failedWith(failure, errno, path);
        } else if (S_ISREG(st.st_mode)) {
            platform::UniqueFd source(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
            if (!source) return failedWith(failure, errno, path);
            platform::UniqueFd target(
                ::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
            if (!target) return failedWith(failure, errno, path);
            if (!copyData(source.get(), target.get(), path, failure)) return false;
            if (::fchmod(target.get(), (st.st_mode & S_IXUSR) != 0 ? 0755 : 0644) != 0) {
                return failedWith(failure, errno, path);
            }
            if (::close(target.release()) != 0) return failedWith(failure, errno, path);
        } else {
            return failedWith(failure, ENOTSUP, path);
        }
        reach(job, InstallStep::copying);
    }
}

// Copies the application at `from` to the new path `to`, as copyFolder does.
bool copyTree(const std::string& from, const std::string& to, const InstallJob& job, ReplaceFailure* failure) {
    platform::UniqueFd source(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!source) return failedWith(failure, errno, from);
    if (::mkdir(to.c_str(), 0700) != 0) return failedWith(failure, errno, to);
    platform::UniqueFd target(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!target) return failedWith(failure, errno, to);
    if (!copyFolder(source.get(), target.get(), to, job, failure)) return false;
    if (::fchmod(target.get(), 0755) != 0) return failedWith(failure, errno, to);
    return true;
}

// Streams the image into `imagePath`, digesting every byte: nullopt, or the
// failure message.
std::optional<std::string> downloadImage(const InstallJob& job, const std::string& imagePath) {
    platform::UniqueFd fd(::open(imagePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return localized("Téléchargement impossible.");
    sha256_ctx sha;
    sha256_init(&sha);
    platform::UrlRequest request;
    request.url = job.release.url;
    request.timeout = job.timeout;
    request.maxBytes = job.maxImageBytes;
    const platform::UrlResponse response = platform::download(request, job.url, [&](std::string_view chunk) {
        sha256_update(&sha, chunk.size(), reinterpret_cast<const std::uint8_t*>(chunk.data()));
        while (!chunk.empty()) {
            const ssize_t n = ::write(fd.get(), chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            chunk.remove_prefix(static_cast<std::size_t>(n));
        }
        reach(job, InstallStep::downloading);
        return true;
    });
    if (response.error != platform::UrlError::none) {
        platform::logLine("update: download failed: " + response.errorText);
        return downloadFailure(response.error);
    }
    if (::close(fd.release()) != 0) return localized("Téléchargement illisible.");
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&sha, sizeof digest, digest);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (const std::uint8_t b : digest) {
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
    }
    if (hex != lowerCase(job.release.sha256)) {
        return localized("Le fichier téléchargé n'est pas celui annoncé (empreinte différente).");
    }
    return std::nullopt;
}

// Holds the installation lock of this user's temporary folder.
class InstallLock {
public:
    // Takes the lock without waiting and keeps it until the descriptor closes with this object.
    // flock belongs to the open file, so a second InstallLock fails even within the same process.
    // The lock file stays on disk; its name has a dot where kWorkPrefix has a dash, so the sweep
    // passes over it.
    explicit InstallLock(const std::string& temporaryDirectory) {
        const std::string path = platform::appendingPathComponent(temporaryDirectory, kLockName);
        fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        held_ = fd_ && ::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0;
    }
    bool held() const { return held_; }

private:
    platform::UniqueFd fd_;
    bool held_ = false;
};

}  // namespace

bool isAcceptedDownloadURL(std::string_view url, std::string_view serverHost) {
    constexpr std::string_view kScheme = "https://";
    if (url.substr(0, kScheme.size()) != kScheme) return false;
    std::string_view rest = url.substr(kScheme.size());
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return false;
    std::string_view host = authority;
    // An IPv6 host keeps its brackets: "[::1]:443" gives "[::1]". Without a closing bracket, npos
    // + 1 wraps to 0, the host is empty and the URL is refused.
    if (!host.empty() && host.front() == '[') {
        host = host.substr(0, host.find(']') + 1);
    } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
        const std::string_view port = host.substr(colon + 1);
        for (const char c : port) {
            if (c < '0' || c > '9') return false;
        }
        host = host.substr(0, colon);
    }
    return !host.empty() && host == serverHost;
}

std::string releaseRequirement() {
    return std::string(
               "identifier \"es.quillorbit.tavio.companion\" and anchor apple generic and "
               "certificate leaf[subject.OU] = \"") +
           build::teamIdentifier + "\" and notarized";
}

// The caller must hold the InstallLock: the folders of a running installation match the same
// patterns and would be deleted under it.
void removeLeftovers(const std::string& temporaryDirectory, const std::string& bundlePath) {
    std::error_code ec;
    const platform::MountTable mounts = platform::readMountTable();
    for (fs::directory_iterator it(temporaryDirectory, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(kWorkPrefix, 0) != 0 || !isUuidText(name.substr(std::strlen(kWorkPrefix)))) continue;
        const std::string mountPoint = it->path().string() + "/mount";
        // An image still mounted is detached first, since files on a read-only mount cannot be
        // removed and the folder would stay.
        if (mounts.count(mountPoint) != 0) detach(mountPoint);
        removeTree(it->path().string());
    }
    const std::string parent = platform::deletingLastPathComponent(bundlePath);
    // Constructing the iterator resets ec, so an error in the first sweep does not prevent this
    // one.
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const std::size_t prefix = std::strlen(kStagingPrefix);
        // The length is tested first: 23 for the prefix, 36 for the UUID and 4 for ".app" make 63.
        // Shorter names stop there, before size() - 4 could wrap or substr could throw.
        if (name.size() != prefix + 36 + 4 || name.rfind(kStagingPrefix, 0) != 0 ||
            name.compare(name.size() - 4, 4, ".app") != 0 || !isUuidText(name.substr(prefix, 36))) {
            continue;
        }
        removeTree(it->path().string());
    }
}

// If the lock is taken, nothing is swept and nothing is reported. performInstallation calls
// removeLeftovers directly because it already holds the lock, and this function would then do
// nothing.
void removeLeftoversUnlessInstalling(const std::string& temporaryDirectory, const std::string& bundlePath) {
    InstallLock lock(temporaryDirectory);
    if (lock.held()) removeLeftovers(temporaryDirectory, bundlePath);
}

InstallOutcome performInstallation(const InstallJob& job) {
    InstallOutcome outcome;
    const auto fail = [&outcome](std::string message) {
        outcome.failure = std::move(message);
        return outcome;
    };
    if (job.bundlePath.empty()) {
        return fail(localized(kReplaceFailed, {localized("l'application en cours n'est pas dans un paquet")}));
    }
    std::error_code ec;
    fs::create_directories(job.temporaryDirectory, ec);
    InstallLock lock(job.temporaryDirectory);
    if (!lock.held()) return fail(localized("Une autre installation est en cours."));
    removeLeftovers(job.temporaryDirectory, job.bundlePath);

    const std::string work = platform::appendingPathComponent(job.temporaryDirectory, kWorkPrefix + uuidText());
    if (::mkdir(work.c_str(), 0700) != 0) return fail(localized("Téléchargement impossible."));
    const std::string image = work + "/update.dmg";
    const std::string mountPoint = work + "/mount";

    if (auto failure = downloadImage(job, image)) {
        removeTree(work);
        return fail(std::move(*failure));
    }
    reach(job, InstallStep::downloaded);

    const CommandResult attach =
        runCommand(hdiutil(), {"attach", "-nobrowse", "-readonly", "-noautoopen", "-mountpoint", mountPoint, image},
                   std::nullopt, std::nullopt, 120);
    if (attach.status != 0) {
        platform::logLine("update: attach failed with status " + std::to_string(attach.status));
        removeTree(work);
        return fail(localized("Image disque illisible."));
    }
    const auto failAttached = [&](std::string message) {
        detach(mountPoint);
        removeTree(work);
        return fail(std::move(message));
    };
    reach(job, InstallStep::attached);

    const std::string newApp = mountPoint + "/" + kApplicationName;
    if (!isDirectoryItem(newApp)) return failAttached(localized("L'application est absente de l'image disque."));
    if (auto failure = verifyApplication(newApp, job.release.build)) return failAttached(std::move(*failure));
    reach(job, InstallStep::verified);

    // The copy beside the running bundle is what gets installed, so it is the
    // copy that must pass the checks: nothing can change between them.
    const std::string parent = platform::deletingLastPathComponent(job.bundlePath);
    const std::string staging = platform::appendingPathComponent(parent, kStagingPrefix + uuidText() + ".app");
    const auto failStaged = [&](std::string message) {
        removeTree(staging);
        return failAttached(std::move(message));
    };
    ReplaceFailure copyFailure;
    if (!copyTree(newApp, staging, job, &copyFailure)) {
        return failStaged(replaceFailed(copyFailure, "cannot copy the new application"));
    }
    if (auto failure = verifyApplication(staging, job.release.build)) return failStaged(std::move(*failure));
    // On disk before it becomes the application.
    if (platform::UniqueFd dir(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) ::syncfs(dir.get());
    reach(job, InstallStep::staged);

    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, job.bundlePath.c_str(), RENAME_EXCHANGE) != 0) {
        const ReplaceFailure exchangeFailure{errno, job.bundlePath};
        return failStaged(replaceFailed(exchangeFailure, "cannot put the new application in place"));
    }
    reach(job, InstallStep::exchanged);
    // The staging name now holds the old application.
    removeTree(staging);
    detach(mountPoint);
    removeTree(work);
    reach(job, InstallStep::finished);
    outcome.installedBundle = job.bundlePath;
    return outcome;
}

}  // namespace companion::update
