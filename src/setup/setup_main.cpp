// The setup application, in a library of its own that the executable loads
// only in setup mode: the agent never maps the window toolkit.
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>
#include <string>
#include <vector>

#include "platform/os/bundle.h"
#include "platform/dispatch/dispatch.h"
#include "platform/os/log.h"
#include "setup/controller.h"
#include "setup/localized.h"
#include "setup/setup_window.h"
#include "setup/update_card.h"
#include "update/updater.h"

extern "C" __attribute__((visibility("default"))) int companion_setup_main(int argc, char** argv) {
    using namespace companion::setup;
    const std::vector<std::string> arguments(argv, argv + argc);
    QApplication app(argc, argv);
    app.setApplicationName("Tavio Files Companion");
    // Closing the window quits.
    app.setQuitOnLastWindowClosed(true);

    SetupController::Options options;
    options.arguments = arguments;
    options.onMain = [](std::function<void()> block) {
        QMetaObject::invokeMethod(qApp, std::move(block), Qt::QueuedConnection);
    };
    auto controller = SetupController::create(std::move(options));
    controller->launch();

    // The application menu: one item, Quit (Ctrl+Q, the window also takes it).
    QMenuBar menuBar;
    QMenu* menu = menuBar.addMenu(QString());
    QAction* quit = menu->addAction(QString::fromStdString(localized("Quitter Tavio Files Companion")));
    quit->setShortcut(QKeySequence::Quit);
    QObject::connect(quit, &QAction::triggered, &app, &QApplication::quit);

    // The updater's work hands its results to the dispatch main queue: the
    // window's event loop drains it.
    companion::dispatch::setMainQueueWakeup([] {
        QMetaObject::invokeMethod(
            qApp, [] { companion::dispatch::drainMainQueue(); }, Qt::QueuedConnection);
    });
    companion::dispatch::drainMainQueue();
    auto& updater = companion::CompanionUpdater::shared();
    // After an installation: the new copy starts as a new instance, this one
    // quits through the event loop.
    updater.setRestart([](const std::string& bundlePath) {
        openInstalledCopy(bundlePath);
        QMetaObject::invokeMethod(
            qApp, [] { QApplication::quit(); }, Qt::QueuedConnection);
    });
    updater.setShowSetupWindow([controller] { controller->presentWindow(); });
    updater.installNotificationHandling();

    QPointer<QWidget> window = makeSetupWindow(controller, sourcesOf(controller), makeUpdateCard(updater));
    controller->setWindowPresenter([window] {
        QMetaObject::invokeMethod(
            qApp,
            [window] {
                if (!window) return;
                window->show();
                window->raise();
                window->activateWindow();
            },
            Qt::QueuedConnection);
    });
    window->show();
    window->raise();
    window->activateWindow();
    companion::platform::logLine("setup window shown (" + std::to_string(window->width()) + " x " +
                                 std::to_string(window->height()) + ")");
    if (controller->shouldAskForAccessibilityAtLaunch()) {
        QTimer::singleShot(400, &app, [controller] { controller->askForAccessibility(); });
    }
    const int status = app.exec();
    companion::dispatch::setMainQueueWakeup({});
    return status;
}
