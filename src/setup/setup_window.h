// The setup window's view: what the companion does, whether the agent is
// active and the accessibility permission granted, the update card, and
// the client application. Its state is re-read every 1.5 s.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QTimer>
#include <QWidget>

#include "setup/controller.h"
#include "setup/update_card.h"

class QGridLayout;
class QHBoxLayout;
class QLabel;
class QPushButton;

namespace companion::setup {

// Where the view's state comes from.
struct SetupViewSources {
    std::function<int()> status;       // the agent service's status
    std::function<bool()> trustedNow;  // the process's own trust answer
    // Asked off the main thread when trustedNow is false: the trust test,
    // which starts a fresh process at most once per 8 s.
    std::function<bool()> trustedProbe;
    std::function<bool()> clientInstalled;
    std::function<bool()> canActivate;  // evaluated at every redraw
};
// The controller's answers.
SetupViewSources sourcesOf(const std::shared_ptr<SetupController>& controller);

// The widgets of a status row that its state rearranges.
struct StatusRow {
    QWidget* widget = nullptr;
    QLabel* title = nullptr;
    QLabel* statusIcon = nullptr;
    QLabel* status = nullptr;
    QLabel* subtitle = nullptr;
    QHBoxLayout* line = nullptr;  // the title, and the status when it fits beside it
    QHBoxLayout* statusBox = nullptr;
    QGridLayout* grid = nullptr;
};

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
    // Wrapped texts know their lines once the window has its real geometry;
    // the window is centred then, on its first showing.
    void showEvent(QShowEvent* event) override;

private:
    void build();
    void redraw();
    // The window in the middle of its screen's available area.
    void centre();
    void serviceButtonClicked();

    std::shared_ptr<SetupController> controller_;
    SetupViewSources sources_;
    std::unique_ptr<UpdateCard> updateCard_;
    int status_ = 0;
    bool trusted_ = false;
    bool tavioInstalled_ = false;
    bool probing_ = false;
    bool built_ = false;  // redraw() only once every widget exists
    // Where the window was centred: while it stays there (the user has not
    // moved it), a change of its height centres it again.
    std::optional<QPoint> centredAt_;
    QTimer timer_;

    QWidget* warning_ = nullptr;
    StatusRow service_;
    QPushButton* serviceButton_ = nullptr;
    StatusRow trust_;
    QPushButton* trustButton_ = nullptr;
    QPushButton* openClient_ = nullptr;
    QLabel* clientMissing_ = nullptr;
    QPushButton* disable_ = nullptr;
};

// The setup window around the view: titled, closable, not resizable,
// centred on its screen once laid out; Command-Q (Ctrl+Q) quits.
QWidget* makeSetupWindow(std::shared_ptr<SetupController> controller, SetupViewSources sources,
                         std::unique_ptr<UpdateCard> updateCard);

}  // namespace companion::setup
