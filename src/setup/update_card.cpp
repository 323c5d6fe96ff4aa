#include "setup/update_card.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/os/log.h"
#include "platform/standins/workspace.h"
#include "setup/button.h"
#include "setup/icons.h"
#include "update/updater.h"

namespace companion::setup {
namespace {

// The row's widgets; UpdateRow's change callback redraws them.
class UpdateContent : public QWidget {
public:
    UpdateContent(CompanionUpdater& updater, QWidget* parent, std::function<void()> changed)
        : QWidget(parent), row_(updater, [this] { redraw(); }), changed_(std::move(changed)) {
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(14, 14, 14, 14);
        layout->setSpacing(12);
        auto* icon = new QLabel(this);
        icon->setFixedWidth(28);
        icon->setAlignment(Qt::AlignCenter);
        icon->setPixmap(symbolPixmap(Symbol::update, 18, parent->palette().color(QPalette::Highlight),
                                     parent->devicePixelRatioF()));
        layout->addWidget(icon, 0, Qt::AlignVCenter);

        auto* column = new QVBoxLayout();
        column->setSpacing(2);
        version_ = new QLabel(QString::fromStdString(row_.versionText()), this);
        version_->setObjectName("updateVersion");
        QFont headline = QApplication::font();
        headline.setPixelSize(13);
        headline.setWeight(QFont::DemiBold);
        version_->setFont(headline);
        column->addWidget(version_);
        status_ = new QLabel(this);
        status_->setObjectName("updateStatus");
        status_->setWordWrap(true);
        QFont caption = QApplication::font();
        caption.setPixelSize(11);
        status_->setFont(caption);
        column->addWidget(status_);
        layout->addLayout(column, 1);

        button_ = new Button(this);
        button_->setObjectName("updateButton");
        button_->setAutoDefault(false);
        connect(button_, &QPushButton::clicked, this, [this] { row_.activate(); });
        layout->addWidget(button_, 0, Qt::AlignVCenter);
        // The small indeterminate indicator: a busy bar (range 0..0).
        progress_ = new QProgressBar(this);
        progress_->setObjectName("updateProgress");
        progress_->setRange(0, 0);
        progress_->setTextVisible(false);
        progress_->setFixedSize(64, 8);
        layout->addWidget(progress_, 0, Qt::AlignVCenter);
        redraw();
    }

protected:
    void showEvent(QShowEvent* event) override {
        QWidget::showEvent(event);
        // Show events come again whenever the window is hidden and reopened; the flag passes only
        // the first on to row_.
        if (shownOnce_) return;
        shownOnce_ = true;
        row_.shown();
    }

private:
    void redraw() {
        status_->setText(QString::fromStdString(row_.statusText()));
        QPalette p = status_->palette();
        // Starts from the application's palette, not the label's own, which still holds the colour
        // of the previous redraw; a past warning's orange would otherwise stay.
        QColor colour = QApplication::palette().color(QPalette::WindowText);
        if (row_.statusIsWarning()) {
            colour = QColor(0xe0, 0x78, 0x00);  // the status rows' warning orange
        } else {
            colour.setAlphaF(0.55);  // secondary
        }
        p.setColor(QPalette::WindowText, colour);
        status_->setPalette(p);
        // Button and busy bar exclude each other. While the bar shows, the hidden button keeps its
        // old title, which is replaced before it is needed again.
        const bool progress = row_.control() == UpdateRow::Control::progress;
        button_->setVisible(!progress);
        progress_->setVisible(progress);
        if (!progress) button_->setText(QString::fromStdString(row_.controlTitle()));
        // Comes last, so that the window measures the new texts: the wrapped status may now take
        // more or fewer lines.
        if (changed_) changed_();
    }

    UpdateRow row_;
    std::function<void()> changed_;
    QLabel* version_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* button_ = nullptr;
    QProgressBar* progress_ = nullptr;
    bool shownOnce_ = false;
};

class RealUpdateCard : public UpdateCard {
public:
    explicit RealUpdateCard(CompanionUpdater& updater) : updater_(updater) {}
    QWidget* makeContent(QWidget* parent, std::function<void()> changed) override {
        return new UpdateContent(updater_, parent, std::move(changed));
    }

private:
    CompanionUpdater& updater_;
};

}  // namespace

bool openInstalledCopy(const std::string& bundlePath) {
    platform::OpenConfiguration configuration;
    // The setup application is still running at this point, so a new instance is asked for
    // explicitly.
    configuration.createsNewApplicationInstance = true;
    std::string error;
    if (platform::openApplicationAtURL(bundlePath, configuration, &error)) return true;
    platform::logLine("update: cannot open " + bundlePath + ": " + error);
    return false;
}

std::unique_ptr<UpdateCard> makeUpdateCard(CompanionUpdater& updater) {
    return std::make_unique<RealUpdateCard>(updater);
}

}  // namespace companion::setup
