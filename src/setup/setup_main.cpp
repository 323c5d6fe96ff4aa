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

#include "platform/bundle.h"
#include "platform/log.h"
#include "setup/controller.h"
#include "setup/localized.h"
#include "setup/setup_window.h"
#include "setup/update_card.h"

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

    const auto& bundle = companion::platform::Bundle::mainBundle();
    const std::string version = bundle ? bundle->infoString("CFBundleShortVersionString").value_or("?") : "?";
    QPointer<QWidget> window = makeSetupWindow(controller, sourcesOf(controller), makePlaceholderUpdateCard(version));
    controller->setWindowPresenter([window] {
        QMetaObject::invokeMethod(qApp, [window] {
            if (!window) return;
            window->show();
            window->raise();
            window->activateWindow();
        }, Qt::QueuedConnection);
    });
    window->show();
    window->raise();
    window->activateWindow();
    companion::platform::logLine("setup window shown (" + std::to_string(window->width()) + " x " +
                                 std::to_string(window->height()) + ")");
    if (controller->shouldAskForAccessibilityAtLaunch()) {
        QTimer::singleShot(400, &app, [controller] { controller->askForAccessibility(); });
    }
    return app.exec();
}
