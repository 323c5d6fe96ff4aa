/*
 * Builds the setup window and keeps it in step with the agent, the accessibility permission and
 * the client application. A timer calls refresh(), which reads these through the SetupViewSources
 * functions into a few fields; redraw() turns the fields into texts, colours, visible buttons and
 * the window height. Buttons call the controller, and agent changes come back through
 * refreshStatus(). Widgets and fields belong to the main thread; the trust probe runs on a
 * background queue and posts its answer back. build() must have run before redraw(), which uses
 * the widgets it made.
 */
#include "setup/setup_window.h"

#include <QApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>
#include <algorithm>
#include <thread>

#include "platform/dispatch.h"
#include "setup/icons.h"
#include "setup/localized.h"

namespace companion::setup {
namespace {

constexpr int kSymbolSize = 18;
constexpr int kSymbolFrame = 28;
const QColor kGreen(0x1e, 0x9e, 0x4a);
const QColor kOrange(0xe0, 0x78, 0x00);

QString text(std::string_view key, const std::vector<std::string>& arguments = {}) {
    return QString::fromStdString(localized(key, arguments));
}

QFont fontOf(int pixelSize, QFont::Weight weight = QFont::Normal) {
    QFont f = QApplication::font();
    f.setPixelSize(pixelSize);
    f.setWeight(weight);
    return f;
}

// Fading the palette's own text colour, rather than naming a grey, keeps the result fitting for
// light and dark palettes.
QColor secondaryColor(const QWidget* w) {
    QColor c = w->palette().color(QPalette::WindowText);
    c.setAlphaF(0.55);
    return c;
}

void setTextColor(QLabel* label, const QColor& color) {
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, color);
    label->setPalette(p);
}

// Plain text keeps a string from being read as markup. The Minimum policy makes the size hint a
// lower bound for the height, so a layout may stretch the label but should not squeeze it.
QLabel* wrappingLabel(const QString& s, QWidget* parent) {
    auto* label = new QLabel(s, parent);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    return label;
}

QLabel* symbolLabel(Symbol symbol, const QColor& color, QWidget* parent, int size = kSymbolSize) {
    auto* label = new QLabel(parent);
    label->setPixmap(symbolPixmap(symbol, size, color, parent->devicePixelRatioF()));
    label->setFixedSize(size, size);
    return label;
}

// The rounded card behind a group of rows: the text colour at 5 %.
class Card : public QWidget {
public:
    explicit Card(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The colour is taken from the palette at each paint, so it follows a palette change.
        QColor fill = palette().color(QPalette::WindowText);
        fill.setAlphaF(0.05);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(rect(), 12, 12);
    }
};

struct Row {
    QWidget* widget;
    QLabel* title;
    QLabel* statusIcon;
    QLabel* status;
    QBoxLayout* line;  // title and status: side by side, or stacked when they do not fit
    QHBoxLayout* layout;
};

// Lays out the icon, the text column and a spacer from left to right; the caller appends its
// button to the returned layout. The widgets belong to the parent through Qt's ownership, so Row
// only lends pointers. The status stays empty until showStatus() fills it.
Row makeRow(QWidget* parent, Symbol icon, const QString& title, const QString& subtitle) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(12);
    layout->setAlignment(Qt::AlignTop);

    auto* iconFrame = new QLabel(row);
    iconFrame->setFixedWidth(kSymbolFrame);
    iconFrame->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    iconFrame->setPixmap(symbolPixmap(icon, kSymbolSize, parent->palette().color(QPalette::Highlight),
                                      parent->devicePixelRatioF()));
    layout->addWidget(iconFrame, 0, Qt::AlignTop);

    auto* column = new QVBoxLayout();
    column->setSpacing(3);
    auto* line = new QBoxLayout(QBoxLayout::LeftToRight);
    line->setSpacing(8);
    auto* titleLabel = new QLabel(title, row);
    titleLabel->setFont(fontOf(13, QFont::DemiBold));
    // The title keeps its natural width, so on a shared line it is the status text that has to
    // wrap.
    titleLabel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    line->addWidget(titleLabel, 0, Qt::AlignTop);
    auto* statusIcon = new QLabel(row);
    statusIcon->setFixedSize(12, 12);
    auto* status = wrappingLabel("", row);
    status->setFont(fontOf(11, QFont::Medium));
    auto* statusBox = new QHBoxLayout();
    statusBox->setSpacing(4);
    statusBox->addWidget(statusIcon, 0, Qt::AlignTop);
    statusBox->addWidget(status, 1);
    line->addLayout(statusBox, 1);
    column->addLayout(line);
    auto* subtitleLabel = wrappingLabel(subtitle, row);
    subtitleLabel->setFont(fontOf(11));
    setTextColor(subtitleLabel, secondaryColor(parent));
    column->addWidget(subtitleLabel);
    layout->addLayout(column, 1);
    layout->addSpacing(8);
    return Row{row, titleLabel, statusIcon, status, line, layout};
}

void showStatus(QLabel* icon, QLabel* label, bool good, const QString& s) {
    const QColor color = good ? kGreen : kOrange;
    icon->setPixmap(symbolPixmap(good ? Symbol::checkmark : Symbol::warning, 12, color, icon->devicePixelRatioF()));
    label->setText(s);
    setTextColor(label, color);
}

// A long status goes under the row's title rather than squeezing both.
void arrangeLine(QBoxLayout* line, QLabel* title, QLabel* status, const QPushButton* button) {
    // The text column's width: the window's, less the padding, the card's
    // row padding, the icon frame, the spacings, the spacer and the button.
    int column = SetupView::kWidth - 2 * 24 - 2 * 14 - kSymbolFrame - 3 * 12 - 8;
    // The fixed parts above add up to 148, so the column starts at kWidth − 148 and loses the
    // button's width unless the button is hidden.
    if (button != nullptr && !button->isHidden()) column -= button->sizeHint().width();
    // The 24 added here are the gap before the status, its 12-pixel icon and the gap behind it. A
    // title of 120 and a status of 150 need 294: they share one line in a column of 300 and are
    // stacked in one of 280.
    const int needed = title->sizeHint().width() + 8 + 12 + 4 + status->fontMetrics().horizontalAdvance(status->text());
    line->setDirection(needed <= column ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    line->setSpacing(needed <= column ? 8 : 3);
}

}  // namespace

SetupViewSources sourcesOf(const std::shared_ptr<SetupController>& controller) {
    // The lambdas that need the controller hold it by shared_ptr, so it lives as long as the
    // sources do, including a copy of the probe still running in the background.
    SetupViewSources s;
    s.status = [controller] { return controller->agentStatus(); };
    s.trustedNow = [] { return SetupController::processIsTrusted(); };
    s.trustedProbe = [controller] { return controller->probeTrust(); };
    s.clientInstalled = [controller] { return controller->clientApplicationURL().has_value(); };
    s.canActivate = [controller] { return controller->canActivateFromHere(); };
    return s;
}

SetupView::SetupView(std::shared_ptr<SetupController> controller, SetupViewSources sources,
                     std::unique_ptr<UpdateCard> updateCard, QWidget* parent)
    : QWidget(parent), controller_(std::move(controller)), sources_(std::move(sources)),
      updateCard_(std::move(updateCard)) {
    QFont base = QApplication::font();
    base.setPixelSize(13);
    setFont(base);
    // The fields are read before build() and drawn after it, so the window starts with real
    // values. built_ is set once the widgets exist; until then the update card's callback leaves
    // redraw() alone.
    status_ = sources_.status();
    trusted_ = sources_.trustedNow();
    tavioInstalled_ = sources_.clientInstalled();
    build();
    built_ = true;
    redraw();
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(kRefreshMilliseconds);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { refresh(); });
    timer_.start();
}

void SetupView::build() {
    setFixedWidth(kWidth);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(24, 24, 24, 24);
    stack->setSpacing(18);

    // Header.
    auto* header = new QHBoxLayout();
    header->setSpacing(14);
    auto* icon = new QLabel(this);
    icon->setPixmap(applicationIcon(56, devicePixelRatioF()));
    icon->setFixedSize(56, 56);
    header->addWidget(icon, 0, Qt::AlignVCenter);
    auto* titles = new QVBoxLayout();
    titles->setSpacing(3);
    // The product's name is not translated.
    auto* title = new QLabel("Tavio Files Companion", this);
    title->setFont(fontOf(17, QFont::Bold));
    titles->addWidget(title);
    auto* subtitle = new QLabel(text("Pour Tavio Files, version App Store"), this);
    setTextColor(subtitle, secondaryColor(this));
    titles->addWidget(subtitle);
    header->addLayout(titles, 1);
    stack->addLayout(header);

    auto* description = wrappingLabel(
        text("Il fait pour Tavio Files ce que les règles de l'App Store interdisent à une app : l'assistant des "
             "boîtes Ouvrir / Enregistrer, les connexions SFTP et clouds, la synchronisation, les soins du Mac "
             "complets et les actions du Finder. Il ne fait rien d'autre que ces opérations, et seulement pour "
             "Tavio Files."),
        this);
    // It spans the whole content width, known here.
    description->setFixedHeight(description->heightForWidth(kWidth - 2 * 24));
    stack->addWidget(description);

    // Shown only when this copy cannot activate.
    warning_ = new QWidget(this);
    warning_->setObjectName("diskImageWarning");
    auto* warningRow = new QHBoxLayout(warning_);
    warningRow->setContentsMargins(0, 0, 0, 0);
    warningRow->setSpacing(8);
    warningRow->addWidget(symbolLabel(Symbol::warning, kOrange, this, 16), 0, Qt::AlignTop);
    auto* warningText = wrappingLabel(
        text("Glissez d'abord Tavio Files Companion dans le dossier Applications, puis ouvrez-le depuis là : lancé "
             "depuis l'image disque, il ne peut pas s'activer."),
        warning_);
    setTextColor(warningText, kOrange);
    // The text's width is the content width less the 16-pixel symbol and the gap of 8, so this sum
    // must change together with the row's symbol size and spacing.
    warningText->setFixedHeight(warningText->heightForWidth(kWidth - 2 * 24 - 16 - 8));
    warningRow->addWidget(warningText, 1);
    stack->addWidget(warning_);

    // Status card.
    auto* card = new Card(this);
    auto* cardStack = new QVBoxLayout(card);
    cardStack->setContentsMargins(0, 0, 0, 0);
    cardStack->setSpacing(0);
    Row service = makeRow(card, Symbol::gear, text("Service en arrière-plan"),
                          text("Tavio Files l'appelle quand il en a besoin ; il s'arrête tout seul ensuite."));
    serviceTitle_ = service.title;
    serviceLine_ = service.line;
    serviceStatusIcon_ = service.statusIcon;
    serviceStatus_ = service.status;
    serviceStatus_->setObjectName("serviceStatus");
    serviceButton_ = new QPushButton(service.widget);
    serviceButton_->setObjectName("serviceButton");
    service.layout->addWidget(serviceButton_, 0, Qt::AlignTop);
    QObject::connect(serviceButton_, &QPushButton::clicked, this, [this] { serviceButtonClicked(); });
    cardStack->addWidget(service.widget);
    auto* divider = new QFrame(card);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    QPalette dp = divider->palette();
    QColor line = palette().color(QPalette::WindowText);
    line.setAlphaF(0.12);
    dp.setColor(QPalette::WindowText, line);
    divider->setPalette(dp);
    cardStack->addWidget(divider);
    Row trust = makeRow(card, Symbol::accessibility, text("Accessibilité"),
                        text("Pour l'assistant des boîtes Ouvrir / Enregistrer. Si Tavio Files Companion est déjà "
                             "coché sans effet, retirez-le avec « − » puis autorisez-le à nouveau."));
    trustTitle_ = trust.title;
    trustLine_ = trust.line;
    trustStatusIcon_ = trust.statusIcon;
    trustStatus_ = trust.status;
    trustStatus_->setObjectName("accessibilityStatus");
    trustButton_ = new QPushButton(text("Autoriser…"), trust.widget);
    trustButton_->setObjectName("accessibilityButton");
    trust.layout->addWidget(trustButton_, 0, Qt::AlignTop);
    QObject::connect(trustButton_, &QPushButton::clicked, this, [this] { controller_->askForAccessibility(); });
    cardStack->addWidget(trust.widget);
    stack->addWidget(card);

    // Update card.
    auto* updates = new Card(this);
    updates->setObjectName("updateCard");
    auto* updatesStack = new QVBoxLayout(updates);
    updatesStack->setContentsMargins(0, 0, 0, 0);
    if (updateCard_) {
        // The callback may come while the content is being built or after the view is gone. The
        // QPointer covers the second case and built_ the first, when the bottom row's buttons do
        // not exist yet.
        QPointer<SetupView> self(this);
        updatesStack->addWidget(updateCard_->makeContent(updates, [self] {
            if (self && self->built_) self->redraw();
        }));
    }
    stack->addWidget(updates);

    // Bottom row.
    auto* bottom = new QHBoxLayout();
    openClient_ = new QPushButton(text("Ouvrir Tavio Files"), this);
    openClient_->setObjectName("openClientButton");
    openClient_->setDefault(true);
    QObject::connect(openClient_, &QPushButton::clicked, this, [this] { controller_->openClientApplication(); });
    bottom->addWidget(openClient_);
    clientMissing_ = new QLabel(text("Tavio Files n'est pas installé sur ce Mac."), this);
    clientMissing_->setObjectName("clientMissing");
    setTextColor(clientMissing_, secondaryColor(this));
    bottom->addWidget(clientMissing_);
    bottom->addStretch(1);
    disable_ = new QPushButton(text("Désactiver"), this);
    disable_->setObjectName("disableButton");
    disable_->setToolTip(text("Arrête le service ; les fonctions qu'il permet disparaissent de Tavio Files."));
    // unregisterAgent() calls refresh before it returns, so capturing this is enough here.
    QObject::connect(disable_, &QPushButton::clicked, this,
                     [this] { controller_->unregisterAgent([this] { refreshStatus(); }); });
    bottom->addWidget(disable_);
    stack->addLayout(bottom);

    // Return opens the client, as a window's default button does.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        QObject::connect(shortcut, &QShortcut::activated, this, [this] {
            // The visibility test is needed because click() also fires on a hidden button, and
            // this one is hidden while the client is missing.
            if (openClient_->isVisible()) openClient_->click();
        });
    }
}

// Writes the whole display again from the fields and a new canActivate answer; it does not compare
// with the previous state. Texts and button visibility come first because arrangeLine() measures
// them, and the height comes last because it depends on the line directions chosen there.
void SetupView::redraw() {
    warning_->setVisible(!sources_.canActivate());

    // 1 is the enabled agent, 2 one that still waits for approval in the system settings; other
    // values offer activation. serviceButtonClicked() tests the same numbers, so the label matches
    // the action, and both places must change together.
    if (status_ == 1) {
        showStatus(serviceStatusIcon_, serviceStatus_, true, text("Actif"));
        serviceButton_->setText(text("Réactiver"));
        serviceButton_->setToolTip(
            text("Si Tavio Files ne le voit pas : le service est arrêté puis relancé depuis cette copie."));
    } else if (status_ == 2) {
        showStatus(serviceStatusIcon_, serviceStatus_, false, text("À autoriser dans Réglages Système › Ouverture"));
        serviceButton_->setText(text("Ouvrir Réglages Système"));
        serviceButton_->setToolTip(QString());
    } else {
        showStatus(serviceStatusIcon_, serviceStatus_, false, text("Inactif"));
        serviceButton_->setText(text("Activer"));
        serviceButton_->setToolTip(QString());
    }
    if (trusted_) {
        showStatus(trustStatusIcon_, trustStatus_, true, text("Accordée"));
    } else {
        showStatus(trustStatusIcon_, trustStatus_, false, text("Manquante"));
    }
    trustButton_->setVisible(!trusted_);
    arrangeLine(serviceLine_, serviceTitle_, serviceStatus_, serviceButton_);
    arrangeLine(trustLine_, trustTitle_, trustStatus_, trustButton_);
    openClient_->setVisible(tavioInstalled_);
    clientMissing_->setVisible(!tavioInstalled_);
    disable_->setVisible(status_ == 1);
    // The width is fixed; the height follows the wrapped texts.
    if (layout() != nullptr) {
        // Cached size hints may belong to the former texts; dropping them makes the new height
        // count.
        layout()->invalidate();
        layout()->activate();
        setFixedHeight(layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(kWidth)
                                                     : layout()->totalSizeHint().height());
        // Nested layouts can hand a wrapped text less than its lines need:
        // grow by what is missing until every one has its height.
        for (int round = 0; round < 4; ++round) {
            // If a label needs 45 pixels and has 30, missing is 15 and the window grows by that
            // much; activating the layout again shares out the new space. The largest shortfall
            // counts, not the sum. The loop stops when nothing is missing or after four rounds, so
            // a layout that does not settle cannot hang the window.
            layout()->activate();
            int missing = 0;
            for (QLabel* label : findChildren<QLabel*>()) {
                // isVisibleTo() disregards that the window itself may not be shown yet, so the
                // first redraw() already measures. Labels inside a hidden part, such as the
                // warning, do not count.
                if (label->wordWrap() && label->isVisibleTo(this)) {
                    missing = std::max(missing, label->heightForWidth(label->width()) - label->height());
                }
            }
            if (missing <= 0) break;
            setFixedHeight(height() + missing);
        }
    }
}

void SetupView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The constructor measured the texts before the window was shown, so the height is worked out
    // again now that it is.
    redraw();
}

void SetupView::serviceButtonClicked() {
    if (status_ == 1) {
        // This completion arrives later, when the window may be closed and deleted, hence the
        // QPointer. registerAgent() below calls back before it returns and needs none.
        QPointer<SetupView> self(this);
        controller_->reregisterAgent([self] {
            if (self) self->refreshStatus();
        });
    } else if (status_ == 2) {
        controller_->openLoginItemsSettings();
    } else {
        controller_->registerAgent([this] { refreshStatus(); });
    }
}

void SetupView::refreshStatus() {
    status_ = sources_.status();
    redraw();
}

void SetupView::refresh() {
    status_ = sources_.status();
    // A yes in this process settles it without starting another. A no may be out of date, so it
    // goes to the probe; trusted_ keeps its former value until the answer comes.
    if (sources_.trustedNow()) {
        trusted_ = true;
    } else if (!probing_) {
        // The probe may start a process: off the main thread, its answer back here.
        probing_ = true;
        // While probing_ is set, later ticks start no second probe, even if this one outlasts
        // several intervals.
        QPointer<SetupView> self(this);
        // Copied so that the background task does not reach into the view, which may be deleted
        // meanwhile. The QPointer is tested on the main thread, where the view also lives, so the
        // view cannot vanish between the test and its use.
        auto probe = sources_.trustedProbe;
        dispatch::globalQueue(dispatch::QoS::utility)->async([self, probe] {
            const bool answer = probe();
            QMetaObject::invokeMethod(qApp, [self, answer] {
                if (!self) return;
                self->probing_ = false;
                self->trusted_ = answer;
                self->redraw();
            }, Qt::QueuedConnection);
        });
    }
    tavioInstalled_ = sources_.clientInstalled();
    redraw();
}

QWidget* makeSetupWindow(std::shared_ptr<SetupController> controller, SetupViewSources sources,
                         std::unique_ptr<UpdateCard> updateCard) {
    auto* view = new SetupView(std::move(controller), std::move(sources), std::move(updateCard));
    // The view has no parent and deletes itself on close, so a caller that keeps it longer needs a
    // QPointer and must not delete it again.
    view->setAttribute(Qt::WA_DeleteOnClose);
    view->setWindowTitle("Tavio Files Companion");
    view->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                         Qt::WindowMinimizeButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    auto* quit = new QShortcut(QKeySequence::Quit, view);
    QObject::connect(quit, &QShortcut::activated, qApp, &QApplication::quit);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // move() places the top left corner, so half the size is taken off the centre: a 600 by
        // 500 window goes 300 left and 250 up. The size is already known because the constructor's
        // redraw() fixed it.
        view->move(area.center() - QPoint(view->width() / 2, view->height() / 2));
    }
    return view;
}

}  // namespace companion::setup
