// The setup window's view: what the companion does, whether the agent is
// active and the accessibility permission granted, the update card, and
// the client application. Its state is re-read every 1.5 s.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QTimer>
#include <QWidget>

#include "setup/controller.h"
#include "setup/update_card.h"

class QBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace companion::setup {

// Where the view's state comes from.
struct SetupViewSources {
    std::function<int()> status;             // the agent service's status
    std::function<bool()> trustedNow;        // the process's own trust answer
    std::function<bool()> trustedProbe;      // asked off the main thread when trustedNow is false
    std::function<bool()> clientInstalled;
    std::function<bool()> canActivate;       // evaluated at every redraw
};
// The controller's answers.
SetupViewSources sourcesOf(const std::shared_ptr<SetupController>& controller);

class SetupView : public QWidget {
public:
    static constexpr int kWidth = 540;
    static constexpr int kRefreshMilliseconds = 1500;

    SetupView(std::shared_ptr<SetupController> controller, SetupViewSources sources,
              std::unique_ptr<UpdateCard> updateCard, QWidget* parent = nullptr);

    int status() const { return status_; }
    bool trusted() const { return trusted_; }
    bool tavioInstalled() const { return tavioInstalled_; }

    // One tick of the periodic refresh.
    void refresh();
    // Re-reads the status alone (after a button's action).
    void refreshStatus();

protected:
    // Wrapped texts know their lines once the window has its real geometry.
    void showEvent(QShowEvent* event) override;

private:
    void build();
    void redraw();
    void serviceButtonClicked();

    std::shared_ptr<SetupController> controller_;
    SetupViewSources sources_;
    std::unique_ptr<UpdateCard> updateCard_;
    int status_ = 0;
    bool trusted_ = false;
    bool tavioInstalled_ = false;
    bool probing_ = false;
    bool built_ = false;  // redraw() only once every widget exists
    QTimer timer_;

    QWidget* warning_ = nullptr;
    QLabel* serviceTitle_ = nullptr;
    QBoxLayout* serviceLine_ = nullptr;
    QLabel* serviceStatusIcon_ = nullptr;
    QLabel* serviceStatus_ = nullptr;
    QPushButton* serviceButton_ = nullptr;
    QLabel* trustTitle_ = nullptr;
    QBoxLayout* trustLine_ = nullptr;
    QLabel* trustStatusIcon_ = nullptr;
    QLabel* trustStatus_ = nullptr;
    QPushButton* trustButton_ = nullptr;
    QPushButton* openClient_ = nullptr;
    QLabel* clientMissing_ = nullptr;
    QPushButton* disable_ = nullptr;
};

// The setup window around the view: titled, closable, not resizable,
// centred; Command-Q (Ctrl+Q) quits.
QWidget* makeSetupWindow(std::shared_ptr<SetupController> controller, SetupViewSources sources,
                         std::unique_ptr<UpdateCard> updateCard);

}  // namespace companion::setup
