// The setup window through its real widgets, on a display server of the
// test's own (Xvfb; offscreen where it is missing): each state in French
// and English, drawn to docs-ready PNG files and checked for texts that
// would be cut off, cramped buttons and its place on the screen; the
// buttons' actions against the service-manager stand-in; the periodic
// refresh seeing changes made outside, and how often it asks a fresh
// process about trust.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "build_settings.h"
#include "platform/os/bundle.h"
#include "platform/dispatch/dispatch.h"
#include "platform/os/locations.h"
#include "platform/os/child_process.h"
#include "platform/standins/service_management.h"
#include "platform/os/unique_fd.h"
#include "setup/button.h"
#include "setup/controller.h"
#include "setup/localized.h"
#include "setup/setup_window.h"
#include "setup/update_card.h"
#include "setup/virtual_display.h"
#include "support/desktop_program.h"
#include "support/process_status.h"
#include "support/scoped.h"
#include "support/world.h"
#include "update/update_world.h"
#include "update/updater.h"

namespace companion::setup {

// The display the windows are on, when the test has its own (see main).
testing::VirtualDisplay* gDisplay = nullptr;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::kSlowdown;

// Widgets the tests read, by object name.
template <typename W>
W* child(QWidget& window, const char* name) {
    W* w = window.findChild<W*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
}

bool shown(QWidget& window, const char* name) {
    auto* w = window.findChild<QWidget*>(name);
    return w != nullptr && w->isVisibleTo(&window);
}

// Every visible text fits where it is drawn: inside the window, as wide as
// it needs (unless it wraps) and as tall as its wrapped lines.
std::vector<std::string> cutOffTexts(QWidget& window) {
    std::vector<std::string> problems;
    const QRect bounds = window.rect();
    auto check = [&](QWidget* w, const QString& text, bool wraps) {
        if (!w->isVisibleTo(&window) || text.isEmpty()) return;
        const QRect at(w->mapTo(&window, QPoint(0, 0)), w->size());
        const std::string name = text.left(40).toStdString();
        if (!bounds.contains(at)) problems.push_back("outside the window: " + name);
        if (wraps) {
            if (w->height() < w->heightForWidth(w->width())) problems.push_back("too short: " + name);
        } else if (w->width() < w->sizeHint().width()) {
            problems.push_back("too narrow: " + name);
        }
    };
    for (QLabel* label : window.findChildren<QLabel*>()) check(label, label->text(), label->wordWrap());
    for (QAbstractButton* button : window.findChildren<QAbstractButton*>()) check(button, button->text(), false);
    return problems;
}

// Buttons whose title has less room than the others on either side.
std::vector<std::string> crampedButtons(QWidget& window) {
    std::vector<std::string> cramped;
    for (QAbstractButton* button : window.findChildren<QAbstractButton*>()) {
        if (!button->isVisibleTo(&window) || button->text().isEmpty()) continue;
        const int room = button->width() - button->fontMetrics().horizontalAdvance(button->text());
        if (room < 2 * Button::kPadding) {
            cramped.push_back(button->text().toStdString() + ": " + std::to_string(room / 2) + " px each side");
        }
    }
    return cramped;
}

// Where the window is and the screen area it should be centred in: as the
// display server placed it when the test has one (a move reaches the server
// a moment after the toolkit, so this waits up to 2 s for the centre),
// otherwise as the toolkit has it.
struct Placement {
    QRect window;
    QRect area;
    QPoint offCentre() const { return window.center() - area.center(); }
};
Placement placementOf(QWidget& window) {
    Placement p;
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(2s * kSlowdown);
    for (;;) {
        QTest::qWait(20);
        if (gDisplay != nullptr) {
            p.area = QRect(0, 0, testing::VirtualDisplay::kWidth, testing::VirtualDisplay::kHeight);
            if (const auto g = gDisplay->windowWithId(std::to_string(window.winId()))) {
                p.window = QRect(g->x, g->y, g->width, g->height);
            }
        } else {
            p.area = window.screen()->availableGeometry();
            p.window = window.frameGeometry();
        }
        const QPoint off = p.offCentre();
        const bool centred = p.window.isValid() && std::abs(off.x()) <= 1 && std::abs(off.y()) <= 1;
        if (centred || Clock::now() > until) return p;
    }
}

// An updater of the built bundle, on the process's main queue (drained by
// the event loop, as in the setup application), whose update server refuses
// every connection at once. Its preferences go to `home`.
std::shared_ptr<CompanionUpdater> refusedUpdater(platform::UserNotificationCenter& notifications, int port = 1) {
    UpdaterOptions o;
    o.bundle = platform::Bundle::open(COMPANION_APP_DIR);
    o.url.connectTo = std::string(build::updateServerHost) + ":443:127.0.0.1:" + std::to_string(port);
    o.requestTimeout = std::chrono::milliseconds(static_cast<long>(1000 * kSlowdown));
    o.notifications = &notifications;
    o.restart = [](const std::string&) { ADD_FAILURE() << "nothing was installed"; };
    return CompanionUpdater::create(std::move(o));
}

// A loopback port that takes connections (the kernel's backlog) and never
// answers: a check to it stays in "checking" until its time limit.
struct SilentPort {
    platform::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    int port = 0;
    SilentPort() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        auto* generic = reinterpret_cast<sockaddr*>(&address);
        if (fd.get() < 0 || ::bind(fd.get(), generic, length) != 0 || ::listen(fd.get(), 8) != 0 ||
            ::getsockname(fd.get(), generic, &length) != 0) {
            return;
        }
        port = ntohs(address.sin_port);
    }
};

struct Language {
    const char* code;
    const char* active;
    const char* inactive;
    const char* approval;
    const char* granted;
    const char* missing;
    const char* activate;
    const char* reactivate;
    const char* openSettings;
};

const Language kFrench = {"fr",
                          "Actif",
                          "Inactif",
                          "À autoriser dans Réglages Système\u00a0› Ouverture",
                          "Accordée",
                          "Manquante",
                          "Activer",
                          "Réactiver",
                          "Ouvrir Réglages Système"};
const Language kEnglish = {"en",
                           "Active",
                           "Inactive",
                           "Allow it in System Settings › Login Items",
                           "Granted",
                           "Missing",
                           "Activate",
                           "Reactivate",
                           "Open System Settings"};

struct State {
    const char* name;
    int status;
    bool trusted;
    bool client;
    bool canActivate;
};

TEST(SetupWindow, EveryStateInBothLanguagesIsDrawnWhole) {
    const std::vector<State> states = {
        {"active-trusted-client", 1, true, true, true},
        {"approval-missing-noclient", 2, false, false, true},
        {"inactive-missing-client", 0, false, true, true},
        {"notfound-diskimage", 3, false, false, false},
    };
    const std::string out = std::string(COMPANION_BUILD_DIR) + "/screenshots";
    fs::create_directories(out);
    testing::TempDir home("setup-window-home");
    testing::ScopedEnv homeEnv("COMPANION_HOME", home.path().c_str());
    int worstOffCentre = 0;
    for (const Language* language : {&kFrench, &kEnglish}) {
        testing::ScopedEnv env("LANGUAGE", language->code);
        auto bundle = platform::Bundle::open(COMPANION_APP_DIR);
        ASSERT_TRUE(bundle);
        ASSERT_EQ(bundle->preferredLocalizations().front(), language->code);
        setTextBundleForTesting(&*bundle);
        for (const State& s : states) {
            SCOPED_TRACE(std::string(language->code) + " " + s.name);
            SetupViewSources sources;
            sources.status = [s] { return s.status; };
            sources.trustedNow = [s] { return s.trusted; };
            sources.trustedProbe = [s] { return s.trusted; };
            sources.clientInstalled = [s] { return s.client; };
            sources.canActivate = [s] { return s.canActivate; };
            SetupController::Options options;
            options.bundlePath = COMPANION_APP_DIR;
            auto controller = SetupController::create(options);
            platform::UserNotificationCenter noBus{std::nullopt};
            // The card checks while the state is drawn, and its check then
            // fails (time limit), which changes the window's height.
            SilentPort silent;
            ASSERT_NE(silent.port, 0);
            const auto updater = refusedUpdater(noBus, silent.port);
            std::unique_ptr<QWidget> window(makeSetupWindow(controller, sources, makeUpdateCard(*updater)));
            window->setAttribute(Qt::WA_DeleteOnClose, false);
            window->show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));

            EXPECT_EQ(window->width(), SetupView::kWidth);
            EXPECT_EQ(cutOffTexts(*window), std::vector<std::string>{});
            EXPECT_EQ(crampedButtons(*window), std::vector<std::string>{});
            // A status keeps to one line, beside the title or under it.
            for (const char* status : {"serviceStatus", "accessibilityStatus"}) {
                auto* label = child<QLabel>(*window, status);
                EXPECT_LT(label->height(), 2 * label->fontMetrics().lineSpacing()) << status;
            }
            // Centred on the screen, whole, as drawn now and once the card's
            // check has ended (its message may change the height).
            const auto placed = [&](const char* when) {
                const Placement p = placementOf(*window);
                SCOPED_TRACE(when);
                EXPECT_TRUE(p.area.contains(p.window)) << "window " << p.window.y() << "+" << p.window.height();
                EXPECT_LE(std::abs(p.offCentre().x()), 1);
                EXPECT_LE(std::abs(p.offCentre().y()), 1);
                worstOffCentre = std::max({worstOffCentre, std::abs(p.offCentre().x()), std::abs(p.offCentre().y())});
            };
            placed("shown");
            const QString serviceText = child<QLabel>(*window, "serviceStatus")->text();
            const QString button = child<QPushButton>(*window, "serviceButton")->text();
            switch (s.status) {
                case 1:
                    EXPECT_EQ(serviceText, language->active);
                    EXPECT_EQ(button, language->reactivate);
                    break;
                case 2:
                    EXPECT_EQ(serviceText, language->approval);
                    EXPECT_EQ(button, language->openSettings);
                    break;
                default:
                    EXPECT_EQ(serviceText, language->inactive);
                    EXPECT_EQ(button, language->activate);
            }
            EXPECT_EQ(child<QLabel>(*window, "accessibilityStatus")->text(),
                      s.trusted ? language->granted : language->missing);
            EXPECT_EQ(shown(*window, "accessibilityButton"), !s.trusted);
            EXPECT_EQ(shown(*window, "disableButton"), s.status == 1);
            EXPECT_EQ(shown(*window, "openClientButton"), s.client);
            EXPECT_EQ(shown(*window, "clientMissing"), !s.client);
            EXPECT_EQ(shown(*window, "diskImageWarning"), !s.canActivate);
            EXPECT_TRUE(
                window->grab().save(QString::fromStdString(out + "/" + language->code + "-" + s.name + ".png")));
            EXPECT_TRUE(QTest::qWaitFor([&] { return updater->state().kind == companion::State::Kind::failed; },
                                        static_cast<int>(5000 * kSlowdown)));
            placed("after the check");
        }
        setTextBundleForTesting(nullptr);
    }
    std::printf("[ measured ] on %s: the window's centre at most %d px from the screen's\n",
                gDisplay != nullptr ? "Xvfb" : "the offscreen screen", worstOffCentre);
}

bool isOrange(const QLabel& label) {
    const QColor c = label.palette().color(QPalette::WindowText);
    return c.red() > 0xc0 && c.green() > 0x60 && c.green() < 0x90 && c.blue() < 0x20;
}

// The window with everything in order (service active, trusted, client
// installed) around the update card of `updater`.
std::unique_ptr<QWidget> cardWindow(CompanionUpdater& updater) {
    SetupViewSources sources;
    sources.status = [] { return 1; };
    sources.trustedNow = [] { return true; };
    sources.trustedProbe = [] { return true; };
    sources.clientInstalled = [] { return true; };
    sources.canActivate = [] { return true; };
    SetupController::Options options;
    options.bundlePath = COMPANION_APP_DIR;
    std::unique_ptr<QWidget> window(
        makeSetupWindow(SetupController::create(options), sources, makeUpdateCard(updater)));
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    return window;
}

// The window drawn whole, as wide as it should be, into `file`.
void saveCard(QWidget& window, const std::string& file) {
    EXPECT_EQ(window.width(), SetupView::kWidth) << file;
    EXPECT_EQ(cutOffTexts(window), std::vector<std::string>{}) << file;
    EXPECT_TRUE(window.grab().save(QString::fromStdString(file))) << file;
}

// The update card through its widgets, in both languages: idle before it is
// shown, checking from the moment it shows (the check it starts itself),
// then the failed check's message in orange with the check button, whose
// click checks again. Each state is drawn whole into a PNG.
TEST(UpdateCard, IdleCheckingAndFailedInBothLanguages) {
    struct Texts {
        const char* code;
        const char* checking;
        const char* checkButton;
        const char* noConnection;
    };
    const std::vector<Texts> languages = {
        {"fr", "Recherche d'une mise à jour…", "Rechercher une mise à jour",
         "Impossible de vérifier les mises à jour\u00a0: pas de connexion au site."},
        {"en", "Checking for updates…", "Check for Updates", "Cannot check for updates: no connection to the website."},
    };
    const std::string out = std::string(COMPANION_BUILD_DIR) + "/screenshots";
    fs::create_directories(out);
    testing::TempDir home("update-card-home");
    testing::ScopedEnv homeEnv("COMPANION_HOME", home.path().c_str());
    for (const Texts& language : languages) {
        SCOPED_TRACE(language.code);
        testing::ScopedEnv env("LANGUAGE", language.code);
        auto bundle = platform::Bundle::open(COMPANION_APP_DIR);
        ASSERT_TRUE(bundle);
        setTextBundleForTesting(&*bundle);
        platform::UserNotificationCenter noBus{std::nullopt};
        SilentPort silent;
        ASSERT_NE(silent.port, 0);
        const auto updater = refusedUpdater(noBus, silent.port);
        std::unique_ptr<QWidget> window = cardWindow(*updater);
        auto* status = child<QLabel>(*window, "updateStatus");
        auto* button = child<QPushButton>(*window, "updateButton");
        ASSERT_TRUE(status && button);
        auto save = [&](const char* state) {
            saveCard(*window, out + "/" + language.code + "-update-" + state + ".png");
        };

        // Idle: not shown yet, nothing asked.
        EXPECT_EQ(updater->state().kind, companion::State::Kind::idle);
        EXPECT_EQ(child<QLabel>(*window, "updateVersion")->text().toStdString(),
                  "Version " + bundle->infoString("CFBundleShortVersionString").value_or("?"));
        EXPECT_EQ(status->text(), language.checking);
        EXPECT_EQ(button->text(), language.checkButton);
        EXPECT_TRUE(button->isVisibleTo(window.get()));
        EXPECT_FALSE(shown(*window, "updateProgress"));
        EXPECT_FALSE(isOrange(*status));

        // Shown: the card's own check runs at once.
        window->show();
        ASSERT_EQ(updater->state().kind, companion::State::Kind::checking);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        ASSERT_EQ(updater->state().kind, companion::State::Kind::checking);
        EXPECT_EQ(status->text(), language.checking);
        EXPECT_TRUE(shown(*window, "updateProgress"));
        EXPECT_FALSE(shown(*window, "updateButton"));
        save("checking");

        // The silent server times out: orange message, the check button again.
        ASSERT_TRUE(QTest::qWaitFor([&] { return updater->state().kind == companion::State::Kind::failed; },
                                    static_cast<int>(5000 * kSlowdown)));
        EXPECT_EQ(status->text(), language.noConnection);
        EXPECT_TRUE(isOrange(*status));
        EXPECT_TRUE(shown(*window, "updateButton"));
        EXPECT_FALSE(shown(*window, "updateProgress"));
        EXPECT_EQ(button->text(), language.checkButton);
        QTest::qWait(50);  // the wrapped message's height settles
        save("failed");

        // The button checks again, through the same states.
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(updater->state().kind, companion::State::Kind::checking);
        EXPECT_TRUE(shown(*window, "updateProgress"));
        EXPECT_FALSE(isOrange(*status));
        ASSERT_TRUE(QTest::qWaitFor([&] { return updater->state().kind == companion::State::Kind::failed; },
                                    static_cast<int>(5000 * kSlowdown)));
        EXPECT_EQ(status->text(), language.noConnection);
        window.reset();
        setTextBundleForTesting(nullptr);
    }
}

// A world of its own: runtime folder (the service manager's sockets), system
// root (launchctl, /Applications), home, and a desktop scene.
class WindowWorld : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.made());
        ::chmod(dir_.path().c_str(), 0700);
        fs::create_directories(dir_.at("runtime"));
        ::chmod(dir_.at("runtime").c_str(), 0700);
        fs::create_directories(dir_.at("root/bin"));
        fs::create_directories(dir_.at("root/Applications"));
        fs::create_directories(dir_.at("home"));
        fs::create_symlink(managerPath(), dir_.at("root/bin/launchctl"));
        runtime_.emplace("XDG_RUNTIME_DIR", dir_.at("runtime").c_str());
        root_.emplace("COMPANION_SYSTEM_ROOT", dir_.at("root").c_str());
        home_.emplace("COMPANION_HOME", dir_.at("home").c_str());
        // The desktop's place is the same for every test: the process asks
        // the desktop named when it first asked, as on the platform.
        static testing::TempDir desktopDir("setup-window-desktop");
        desktop_.emplace(desktopDir.path(), nlohmann::json{{"applications", nlohmann::json::array()}});
        ASSERT_TRUE(desktop_->ready()) << "the desktop program did not start";
        scene_.emplace("COMPANION_DESKTOP", desktop_->socketPath().c_str());

        platform::SpawnOptions spawn;
        spawn.executable = managerPath();
        spawn.arguments = {"serve"};
        spawn.stdoutMode = platform::SpawnOptions::Stdio::null;
        spawn.stderrMode = platform::SpawnOptions::Stdio::inherit;
        std::string error;
        manager_ = platform::Process::spawn(spawn, &error);
        ASSERT_TRUE(manager_) << error;
        const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(5s * kSlowdown);
        while (!platform::serviceManagerRequest({{"op", "status"}, {"label", "x"}}, nullptr)) {
            ASSERT_LT(Clock::now(), until) << "the service manager did not come up";
            std::this_thread::sleep_for(5ms);
        }
        SetupController::Options options;
        options.bundlePath = COMPANION_APP_DIR;
        options.onMain = [](std::function<void()> block) {
            QMetaObject::invokeMethod(qApp, std::move(block), Qt::QueuedConnection);
        };
        controller_ = SetupController::create(options);
    }

    void TearDown() override {
        if (manager_) {
            manager_->terminate();
            manager_->waitUntil(Clock::now() + 5s);
        }
    }

    static std::string managerPath() { return std::string(COMPANION_BUILD_DIR) + "/companion-service-manager"; }

    // The user grants (or takes back) trust to the companion's executable,
    // which the window's fresh probe runs.
    void setTrusted(bool trusted) {
        const auto bundle = platform::Bundle::open(COMPANION_APP_DIR);
        ASSERT_TRUE(bundle && bundle->executablePath());
        desktop_->control({{"op", "trust"}, {"executable", *bundle->executablePath()}, {"trusted", trusted}});
    }

    // "Tavio Files.app" in /Applications, whose executable leaves a mark.
    std::string installClient() {
        const std::string app = dir_.at("root/Applications/Tavio Files.app");
        fs::create_directories(app + "/Contents/MacOS");
        std::ofstream(app + "/Contents/Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>CFBundleIdentifier</key><string>es.quillorbit.tavio</string>"
               "<key>CFBundleExecutable</key><string>Tavio Files</string></dict></plist>\n";
        const std::string exe = app + "/Contents/MacOS/Tavio Files";
        std::ofstream(exe) << "#!/bin/sh\necho opened > '" << dir_.at("client-opened") << "'\n";
        ::chmod(exe.c_str(), 0755);
        return app;
    }

    std::unique_ptr<QWidget> window() {
        std::unique_ptr<QWidget> w(makeSetupWindow(controller_, sourcesOf(controller_), makeUpdateCard(*updater_)));
        w->setAttribute(Qt::WA_DeleteOnClose, false);
        w->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(w.get()));
        return w;
    }

    // Runs the event loop until `done` holds; the time it took, or nothing.
    static std::optional<Clock::duration> waitFor(const std::function<bool()>& done,
                                                  std::chrono::duration<double> limit) {
        const auto start = Clock::now();
        while (!done()) {
            if (Clock::now() - start > limit) return std::nullopt;
            QTest::qWait(10);
        }
        return Clock::now() - start;
    }

    testing::TempDir dir_{"setup-window"};
    std::optional<testing::DesktopProgram> desktop_;
    std::optional<testing::ScopedEnv> runtime_, root_, home_, scene_;
    std::optional<platform::Process> manager_;
    std::shared_ptr<SetupController> controller_;
    platform::UserNotificationCenter noBus_{std::nullopt};
    std::shared_ptr<CompanionUpdater> updater_ = refusedUpdater(noBus_);
};

TEST_F(WindowWorld, ButtonsRegisterUnregisterAndReregisterTheAgent) {
    auto w = window();
    auto* view = dynamic_cast<SetupView*>(w.get());
    ASSERT_NE(view, nullptr);
    auto* service = child<QPushButton>(*w, "serviceButton");
    ASSERT_EQ(view->status(), 0);
    EXPECT_FALSE(shown(*w, "disableButton"));

    QTest::mouseClick(service, Qt::LeftButton);  // "Activer": the status is read again at once
    EXPECT_EQ(view->status(), 1);
    EXPECT_EQ(controller_->agentStatus(), 1);
    EXPECT_EQ(service->text(), "Réactiver");
    ASSERT_TRUE(shown(*w, "disableButton"));

    // "Réactiver": unregistered, registered again, then the status re-read.
    platform::serviceManagerRequest({{"op", "require-approval"}, {"label", kAgentLabel}, {"required", true}}, nullptr);
    QTest::mouseClick(service, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return view->status() == 2; }, 1s * kSlowdown)) << "re-registration not seen";
    EXPECT_EQ(service->text(), "Ouvrir Réglages Système");
    QTest::mouseClick(service, Qt::LeftButton);  // only the settings: nothing changes here
    EXPECT_EQ(view->status(), 2);
    platform::serviceManagerRequest({{"op", "require-approval"}, {"label", kAgentLabel}, {"required", false}}, nullptr);
    view->refreshStatus();
    ASSERT_EQ(view->status(), 1);

    QTest::mouseClick(child<QPushButton>(*w, "disableButton"), Qt::LeftButton);  // "Désactiver"
    EXPECT_EQ(view->status(), 0);
    EXPECT_EQ(controller_->agentStatus(), 0);
    EXPECT_FALSE(shown(*w, "disableButton"));
    EXPECT_EQ(service->text(), "Activer");
}

TEST_F(WindowWorld, OpenClientStartsTheInstalledClient) {
    installClient();
    auto w = window();
    ASSERT_TRUE(shown(*w, "openClientButton"));
    QTest::mouseClick(child<QPushButton>(*w, "openClientButton"), Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return fs::exists(dir_.at("client-opened")); }, 5s * kSlowdown));
}

// "Autoriser…" has the desktop show its request for the permission; once
// trust is granted the button goes and nothing more is asked.
TEST_F(WindowWorld, AllowAsksTheDesktopForThePermission) {
    auto w = window();
    ASSERT_TRUE(shown(*w, "accessibilityButton"));
    QTest::mouseClick(child<QPushButton>(*w, "accessibilityButton"), Qt::LeftButton);
    EXPECT_EQ(desktop_->recorded({{"event", "promptShown"}}).size(), 1u);
    setTrusted(true);
    EXPECT_TRUE(waitFor([&] { return !shown(*w, "accessibilityButton"); },
                        std::chrono::milliseconds(SetupView::kRefreshMilliseconds) * kSlowdown + 1s));
}

// Changes made outside (the service manager, the desktop's trust, the
// client's installation) show within one refresh period.
TEST_F(WindowWorld, RefreshSeesOutsideChangesWithinOnePeriod) {
    auto w = window();
    auto* view = dynamic_cast<SetupView*>(w.get());
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(view->status(), 0);
    ASSERT_FALSE(view->trusted());
    ASSERT_FALSE(view->tavioInstalled());
    // Let a tick pass so that the next one is a whole period away at most.
    QTest::qWait(50);

    std::string error;
    ASSERT_TRUE(controller_->agentService().registerService(&error)) << error;
    setTrusted(true);
    installClient();
    const auto limit = std::chrono::milliseconds(SetupView::kRefreshMilliseconds) * kSlowdown + 300ms;
    const auto took = waitFor(
        [&] {
            return view->status() == 1 && view->trusted() && view->tavioInstalled() &&
                   child<QLabel>(*w, "serviceStatus")->text() == "Actif" &&
                   child<QLabel>(*w, "accessibilityStatus")->text() == "Accordée" && shown(*w, "openClientButton");
        },
        limit);
    ASSERT_TRUE(took) << "status " << view->status() << " trusted " << view->trusted() << " client "
                      << view->tavioInstalled();
    EXPECT_LE(*took, std::chrono::milliseconds(SetupView::kRefreshMilliseconds) * kSlowdown + 200ms);
    std::printf("[ measured ] outside changes shown after %.0f ms\n",
                std::chrono::duration<double, std::milli>(*took).count());
}

// While the permission is missing, the refresh (every 1.5 s) asks a fresh
// process at most once per 8 s and reads the kept answer in between; a grant
// made just after a probe still shows within those 8 s and a tick. Probes
// are counted in the desktop's record of who asked it about trust.
TEST_F(WindowWorld, TrustProbesAreEightSecondsApartAndAGrantStillShows) {
    setTrusted(false);  // the desktop outlives the tests that grant
    const auto bundle = platform::Bundle::open(COMPANION_APP_DIR);
    ASSERT_TRUE(bundle && bundle->executablePath());
    const nlohmann::json probe = {{"op", "trusted"},
                                  {"arguments", {*bundle->executablePath(), "--accessibility-check"}}};
    const std::size_t before = desktop_->recorded(probe).size();
    const auto probes = [&] { return desktop_->recorded(probe).size() - before; };

    auto w = window();
    auto* view = dynamic_cast<SetupView*>(w.get());
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(waitFor([&] { return probes() >= 1; }, 1.5s * kSlowdown + 5s)) << "the first tick asks";
    const auto firstProbe = Clock::now();
    ASSERT_FALSE(view->trusted());
    // Four ticks and more within the kept answer's life: none starts a process.
    QTest::qWait(6500);
    const std::size_t inBetween = probes() - 1;
    EXPECT_EQ(inBetween, 0u) << "probes within 6.5 s of the first";
    EXPECT_FALSE(view->trusted());

    setTrusted(true);
    const auto seen = waitFor([&] { return view->trusted(); }, (8s + 1.5s) * kSlowdown + 2s);
    ASSERT_TRUE(seen) << "the grant was not seen";
    const double sinceProbe = std::chrono::duration<double>(Clock::now() - firstProbe).count();
    EXPECT_LE(sinceProbe, (8 + 1.5) * kSlowdown + 1.5) << "later than the kept no's life and a tick";
    EXPECT_EQ(probes(), 2u) << "the no, then the yes";
    EXPECT_EQ(child<QLabel>(*w, "accessibilityStatus")->text(), "Accordée");
    std::printf("[ measured ] %zu probe(s) in the 6.5 s after the first; the grant seen %.1f s after it\n", inBetween,
                sinceProbe);
}

// A release on the HTTPS update server, from the window: the card says the
// running copy is the latest, then (a new build announced) offers it;
// "Mettre à jour" installs it while the card shows its progress, and the
// installed copy starts as a new instance. Each state drawn in both
// languages. Root only (the release's disk image is really mounted).
TEST(UpdateCard, UpToDateAvailableAndInstallingThenTheNewCopyStarts) {
    if (!testing::updates::canMountImages()) GTEST_SKIP() << "loop mounts need root, /dev/loop-control and mksquashfs";
    struct Texts {
        const char* code;
        const char* latest;
        const char* available;
        const char* installing;
        const char* installButton;
    };
    const std::vector<Texts> languages = {
        {"fr", "C'est la version la plus récente.",
         "La version 1.2 est disponible\u00a0: elle s'installe et redémarre toute seule.",
         "Installation de la mise à jour…", "Mettre à jour"},
        {"en", "This is the latest version.", "Version 1.2 is available: it installs and restarts on its own.",
         "Installing the update…", "Update"},
    };
    testing::World::shared().enter();
    testing::TempDir certificates("update-card-server");
    const auto server = testing::updates::UpdateServer::start(certificates.path());
    ASSERT_TRUE(server);
    const std::string out = std::string(COMPANION_BUILD_DIR) + "/screenshots";
    fs::create_directories(out);
    auto bundle = platform::Bundle::open(COMPANION_APP_DIR);
    ASSERT_TRUE(bundle);
    for (const Texts& language : languages) {
        SCOPED_TRACE(language.code);
        testing::TempDir dir("update-card-install");
        const std::string root = dir.path() + "/root", tmp = dir.path() + "/tmp";
        const std::string app = dir.path() + "/Applications/Tavio Files Companion.app";
        const std::string launches = dir.path() + "/launches.log";
        fs::create_directories(tmp);
        testing::ScopedEnv home("COMPANION_HOME", (dir.path() + "/home").c_str());
        testing::ScopedEnv systemRoot("COMPANION_SYSTEM_ROOT", root.c_str());
        testing::ScopedEnv launchLog("COMPANION_TEST_LAUNCH_LOG", launches.c_str());
        testing::ScopedEnv env("LANGUAGE", language.code);
        testing::updates::installDiskImageTool(root);
        testing::updates::BundleRecipe running;
        running.build = 41;
        running.version = "1.1";
        testing::updates::makeBundle(app, running);

        // The manifest names the running build: nothing newer.
        const std::string manifest = "/companion/latest.json";
        const auto announce = [&](std::int64_t build, const std::string& image) {
            const nlohmann::json m = {
                {"version", build == 41 ? "1.1" : "1.2"},
                {"build", build},
                {"url", "https://" + std::string(build::updateServerHost) + "/releases/42.dmg"},
                {"sha256", image.empty() ? std::string(64, '0') : testing::updates::sha256Hex(image)}};
            server->route(manifest, {{"status", 200}, {"body", m.dump()}});
        };
        announce(41, "");

        bundle = platform::Bundle::open(COMPANION_APP_DIR);  // the language's tables
        ASSERT_TRUE(bundle);
        setTextBundleForTesting(&*bundle);
        // The installing thread waits at its first step until the card is drawn.
        auto drawn = std::make_shared<dispatch::Semaphore>();
        std::optional<std::string> restartedWith;
        platform::UserNotificationCenter noBus{std::nullopt};
        UpdaterOptions o;
        o.bundle = platform::Bundle::open(app);
        o.url = server->settings();
        o.requestTimeout = std::chrono::milliseconds(static_cast<long>(5000 * kSlowdown));
        o.temporaryDirectory = tmp;
        o.systemVersion = [] { return platform::OperatingSystemVersion{14, 0, 0}; };
        o.notifications = &noBus;
        o.stepReached = [drawn, first = std::make_shared<std::atomic<bool>>(true)](InstallStep) {
            if (first->exchange(false)) drawn->wait();
        };
        o.restart = [&](const std::string& path) {
            restartedWith = path;
            EXPECT_TRUE(openInstalledCopy(path));
        };
        const auto updater = CompanionUpdater::create(std::move(o));

        std::unique_ptr<QWidget> window = cardWindow(*updater);
        auto* status = child<QLabel>(*window, "updateStatus");
        auto* button = child<QPushButton>(*window, "updateButton");
        ASSERT_TRUE(status && button);
        EXPECT_EQ(child<QLabel>(*window, "updateVersion")->text().toStdString(), "Version 1.1");
        auto save = [&](const char* state) {
            saveCard(*window, out + "/" + language.code + "-update-" + state + ".png");
        };
        const auto waitFor = [&](companion::State::Kind kind) {
            return QTest::qWaitFor([&] { return updater->state().kind == kind; }, static_cast<int>(10000 * kSlowdown));
        };

        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        ASSERT_TRUE(waitFor(companion::State::Kind::upToDate));
        EXPECT_EQ(status->text(), language.latest);
        EXPECT_FALSE(isOrange(*status));
        EXPECT_TRUE(shown(*window, "updateButton"));
        QTest::qWait(50);
        save("uptodate");

        // Build 42 announced, with its image: checking again offers it.
        const std::string content = dir.path() + "/release/content";
        testing::updates::makeBundle(content + "/Tavio Files Companion.app", testing::updates::BundleRecipe{});
        const std::string image = dir.path() + "/release/42.dmg";
        testing::updates::makeImage(content, image);
        server->route("/releases/42.dmg", {{"file", image}});
        announce(42, image);
        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_TRUE(waitFor(companion::State::Kind::available));
        EXPECT_EQ(status->text(), language.available);
        EXPECT_EQ(button->text(), language.installButton);
        EXPECT_TRUE(shown(*window, "updateButton"));
        EXPECT_FALSE(shown(*window, "updateProgress"));
        QTest::qWait(50);
        save("available");

        // "Mettre à jour": installing, the progress in place of the button.
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(updater->state().kind, companion::State::Kind::installing);
        EXPECT_EQ(status->text(), language.installing);
        EXPECT_TRUE(shown(*window, "updateProgress"));
        EXPECT_FALSE(shown(*window, "updateButton"));
        QTest::qWait(50);
        save("installing");
        drawn->signal();

        // Installed in place of the running copy, which starts anew.
        ASSERT_TRUE(QTest::qWaitFor([&] { return restartedWith.has_value(); }, static_cast<int>(60000 * kSlowdown)))
            << static_cast<int>(updater->state().kind) << " " << updater->state().text;
        EXPECT_EQ(*restartedWith, app);
        const auto installed = platform::Bundle::open(app);
        ASSERT_TRUE(installed);
        EXPECT_EQ(installed->infoString("CFBundleVersion"), "42");
        std::string launched;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                std::ifstream in(launches);
                std::getline(in, launched);
                return !launched.empty();
            },
            static_cast<int>(10000 * kSlowdown)));
        EXPECT_EQ(launched, "build 42 ");
        window.reset();
        setTextBundleForTesting(nullptr);
    }
}

}  // namespace
}  // namespace companion::setup

// Under LeakSanitizer: what the window toolkit and its font cache keep for
// the life of the process is not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libQt6\nleak:libfontconfig\nleak:libglib\n"; }

int main(int argc, char** argv) {
    // A display server of our own where Xvfb is installed, so that the
    // windows are placed as on a desktop; otherwise the offscreen platform.
    // A platform chosen from outside is kept.
    std::unique_ptr<companion::testing::VirtualDisplay> display;
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
        std::string why;
        display = companion::testing::VirtualDisplay::start(&why);
        if (display) {
            ::setenv("QT_QPA_PLATFORM", "xcb", 1);
            ::setenv("DISPLAY", display->name().c_str(), 1);
            companion::setup::gDisplay = display.get();
        } else {
            std::printf("[   note   ] no display server of our own (%s): offscreen windows\n", why.c_str());
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        }
    }
    QApplication app(argc, argv);
    // The updater's results come through the main queue, which the event
    // loop drains as the setup application's does.
    companion::dispatch::setMainQueueWakeup([] {
        QMetaObject::invokeMethod(
            qApp, [] { companion::dispatch::drainMainQueue(); }, Qt::QueuedConnection);
    });
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    companion::dispatch::setMainQueueWakeup({});
    companion::setup::gDisplay = nullptr;
    return status;
}
