#include "setup/setup_window.h"

#include <QApplication>
#include <QFrame>
#include <QGridLayout>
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

#include "platform/dispatch/dispatch.h"
#include "setup/button.h"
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

// A status row: the icon, a text column (the title line, the subtitle) and
// the row's button at the top right. A status too long to sit beside the
// title goes on a line of its own under the title line and the button, as
// wide as the row, so that it keeps to one line; the subtitle below it then
// takes that width too.
using Row = StatusRow;

constexpr int kRowPadding = 14;
constexpr int kRowSpacing = 12;
constexpr int kMinimumSpacer = 8;
// Columns of a row's grid: icon, text, spacer, button.
constexpr int kTextColumn = 1;
constexpr int kButtonColumn = 3;

Row makeRow(QWidget* parent, Symbol icon, const QString& title, const QString& subtitle) {
    auto* row = new QWidget(parent);
    auto* grid = new QGridLayout(row);
    grid->setContentsMargins(kRowPadding, kRowPadding, kRowPadding, kRowPadding);
    grid->setHorizontalSpacing(kRowSpacing);
    grid->setVerticalSpacing(3);
    grid->setColumnStretch(kTextColumn, 1);

    auto* iconFrame = new QLabel(row);
    iconFrame->setFixedWidth(kSymbolFrame);
    iconFrame->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    iconFrame->setPixmap(
        symbolPixmap(icon, kSymbolSize, parent->palette().color(QPalette::Highlight), parent->devicePixelRatioF()));
    grid->addWidget(iconFrame, 0, 0, 3, 1, Qt::AlignTop);

    auto* line = new QHBoxLayout();
    line->setSpacing(8);
    auto* titleLabel = new QLabel(title, row);
    titleLabel->setFont(fontOf(13, QFont::DemiBold));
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
    // Without the status beside it the title alone would hold the column
    // to its own width.
    line->addStretch(0);
    grid->addLayout(line, 0, kTextColumn, Qt::AlignTop);
    auto* subtitleLabel = wrappingLabel(subtitle, row);
    subtitleLabel->setFont(fontOf(11));
    setTextColor(subtitleLabel, secondaryColor(parent));
    grid->addWidget(subtitleLabel, 2, kTextColumn);
    grid->addItem(new QSpacerItem(kMinimumSpacer, 0, QSizePolicy::Fixed, QSizePolicy::Minimum), 0, 2);
    return Row{row, titleLabel, statusIcon, status, subtitleLabel, line, statusBox, grid};
}

void showStatus(QLabel* icon, QLabel* label, bool good, const QString& s) {
    const QColor color = good ? kGreen : kOrange;
    icon->setPixmap(symbolPixmap(good ? Symbol::checkmark : Symbol::warning, 12, color, icon->devicePixelRatioF()));
    label->setText(s);
    setTextColor(label, color);
}

// The status beside the title when both fit left of the button, otherwise
// on its own line under them, as wide as the row (and the subtitle with it).
void arrangeRow(const Row& row, QPushButton* button) {
    // The room beside the title: the window's width, less its padding, the
    // row's padding, the icon and its spacing, and the spacer and button.
    int beside = SetupView::kWidth - 2 * 24 - 2 * kRowPadding - kSymbolFrame - kRowSpacing;
    if (button != nullptr && !button->isHidden()) {
        beside -= 2 * kRowSpacing + kMinimumSpacer + button->sizeHint().width();
    }
    const int needed =
        row.title->sizeHint().width() + 8 + 12 + 4 + row.status->fontMetrics().horizontalAdvance(row.status->text());
    const bool fits = needed <= beside;
    row.line->removeItem(row.statusBox);
    row.grid->removeItem(row.statusBox);
    row.grid->removeWidget(row.subtitle);
    if (button != nullptr) row.grid->removeWidget(button);
    const int span = kButtonColumn - kTextColumn + 1;
    if (fits) {
        row.line->insertLayout(1, row.statusBox, 1);
        row.grid->addWidget(row.subtitle, 2, kTextColumn);
    } else {
        row.grid->addLayout(row.statusBox, 1, kTextColumn, 1, span);
        row.grid->addWidget(row.subtitle, 2, kTextColumn, 1, span);
    }
    if (button != nullptr) {
        row.grid->addWidget(button, 0, kButtonColumn, fits ? 3 : 1, 1, Qt::AlignTop | Qt::AlignRight);
    }
}

}  // namespace

SetupViewSources sourcesOf(const std::shared_ptr<SetupController>& controller) {
    SetupViewSources s;
    s.status = [controller] { return controller->agentStatus(); };
    s.trustedNow = [] { return SetupController::processIsTrusted(); };
    s.trustedProbe = [controller] { return controller->isAccessibilityTrusted(); };
    s.clientInstalled = [controller] { return controller->clientApplicationURL().has_value(); };
    s.canActivate = [controller] { return controller->canActivateFromHere(); };
    return s;
}

SetupView::SetupView(std::shared_ptr<SetupController> controller, SetupViewSources sources,
                     std::unique_ptr<UpdateCard> updateCard, QWidget* parent)
    : QWidget(parent),
      controller_(std::move(controller)),
      sources_(std::move(sources)),
      updateCard_(std::move(updateCard)) {
    QFont base = QApplication::font();
    base.setPixelSize(13);
    setFont(base);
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
    warningText->setFixedHeight(warningText->heightForWidth(kWidth - 2 * 24 - 16 - 8));
    warningRow->addWidget(warningText, 1);
    stack->addWidget(warning_);

    // Status card.
    auto* card = new Card(this);
    auto* cardStack = new QVBoxLayout(card);
    cardStack->setContentsMargins(0, 0, 0, 0);
    cardStack->setSpacing(0);
    service_ = makeRow(card, Symbol::gear, text("Service en arrière-plan"),
                       text("Tavio Files l'appelle quand il en a besoin ; il s'arrête tout seul ensuite."));
    service_.status->setObjectName("serviceStatus");
    serviceButton_ = new Button(service_.widget);
    serviceButton_->setObjectName("serviceButton");
    QObject::connect(serviceButton_, &QPushButton::clicked, this, [this] { serviceButtonClicked(); });
    cardStack->addWidget(service_.widget);
    auto* divider = new QFrame(card);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    QPalette dp = divider->palette();
    QColor line = palette().color(QPalette::WindowText);
    line.setAlphaF(0.12);
    dp.setColor(QPalette::WindowText, line);
    divider->setPalette(dp);
    cardStack->addWidget(divider);
    trust_ = makeRow(card, Symbol::accessibility, text("Accessibilité"),
                     text("Pour l'assistant des boîtes Ouvrir / Enregistrer. Si Tavio Files Companion est déjà "
                          "coché sans effet, retirez-le avec « − » puis autorisez-le à nouveau."));
    trust_.status->setObjectName("accessibilityStatus");
    trustButton_ = new Button(text("Autoriser…"), trust_.widget);
    trustButton_->setObjectName("accessibilityButton");
    QObject::connect(trustButton_, &QPushButton::clicked, this, [this] { controller_->askForAccessibility(); });
    cardStack->addWidget(trust_.widget);
    stack->addWidget(card);

    // Update card.
    auto* updates = new Card(this);
    updates->setObjectName("updateCard");
    auto* updatesStack = new QVBoxLayout(updates);
    updatesStack->setContentsMargins(0, 0, 0, 0);
    if (updateCard_) {
        QPointer<SetupView> self(this);
        updatesStack->addWidget(updateCard_->makeContent(updates, [self] {
            if (self && self->built_) self->redraw();
        }));
    }
    stack->addWidget(updates);

    // Bottom row.
    auto* bottom = new QHBoxLayout();
    openClient_ = new Button(text("Ouvrir Tavio Files"), this);
    openClient_->setObjectName("openClientButton");
    openClient_->setDefault(true);
    QObject::connect(openClient_, &QPushButton::clicked, this, [this] { controller_->openClientApplication(); });
    bottom->addWidget(openClient_);
    clientMissing_ = new QLabel(text("Tavio Files n'est pas installé sur ce Mac."), this);
    clientMissing_->setObjectName("clientMissing");
    setTextColor(clientMissing_, secondaryColor(this));
    bottom->addWidget(clientMissing_);
    bottom->addStretch(1);
    disable_ = new Button(text("Désactiver"), this);
    disable_->setObjectName("disableButton");
    disable_->setToolTip(text("Arrête le service ; les fonctions qu'il permet disparaissent de Tavio Files."));
    QObject::connect(disable_, &QPushButton::clicked, this,
                     [this] { controller_->unregisterAgent([this] { refreshStatus(); }); });
    bottom->addWidget(disable_);
    stack->addLayout(bottom);

    // Return opens the client, as a window's default button does.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        QObject::connect(shortcut, &QShortcut::activated, this, [this] {
            if (openClient_->isVisible()) openClient_->click();
        });
    }
}

void SetupView::redraw() {
    warning_->setVisible(!sources_.canActivate());

    if (status_ == 1) {
        showStatus(service_.statusIcon, service_.status, true, text("Actif"));
        serviceButton_->setText(text("Réactiver"));
        serviceButton_->setToolTip(
            text("Si Tavio Files ne le voit pas : le service est arrêté puis relancé depuis cette copie."));
    } else if (status_ == 2) {
        showStatus(service_.statusIcon, service_.status, false, text("À autoriser dans Réglages Système › Ouverture"));
        serviceButton_->setText(text("Ouvrir Réglages Système"));
        serviceButton_->setToolTip(QString());
    } else {
        showStatus(service_.statusIcon, service_.status, false, text("Inactif"));
        serviceButton_->setText(text("Activer"));
        serviceButton_->setToolTip(QString());
    }
    if (trusted_) {
        showStatus(trust_.statusIcon, trust_.status, true, text("Accordée"));
    } else {
        showStatus(trust_.statusIcon, trust_.status, false, text("Manquante"));
    }
    trustButton_->setVisible(!trusted_);
    arrangeRow(service_, serviceButton_);
    arrangeRow(trust_, trustButton_);
    openClient_->setVisible(tavioInstalled_);
    clientMissing_->setVisible(!tavioInstalled_);
    disable_->setVisible(status_ == 1);
    // The width is fixed; the height follows the wrapped texts.
    if (layout() != nullptr) {
        layout()->invalidate();
        layout()->activate();
        setFixedHeight(layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(kWidth)
                                                     : layout()->totalSizeHint().height());
        // Nested layouts can hand a wrapped text less than its lines need:
        // grow by what is missing until every one has its height.
        for (int round = 0; round < 4; ++round) {
            layout()->activate();
            int missing = 0;
            for (QLabel* label : findChildren<QLabel*>()) {
                if (label->wordWrap() && label->isVisibleTo(this)) {
                    missing = std::max(missing, label->heightForWidth(label->width()) - label->height());
                }
            }
            if (missing <= 0) break;
            setFixedHeight(height() + missing);
        }
    }
    if (centredAt_ && pos() == *centredAt_) centre();
}

void SetupView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    redraw();
    // Before the first showing the wrapped texts do not know their widths,
    // so the height is only now the one the window keeps.
    if (isWindow() && !centredAt_) centre();
}

void SetupView::centre() {
    const QScreen* screen = this->screen() != nullptr ? this->screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    const QRect area = screen->availableGeometry();
    // move() places the frame: centre the frame (as large as the window
    // where the window system has not told its border yet). A window taller
    // than the screen keeps its top, and its title, in view.
    const QSize frame = frameGeometry().size();
    const QPoint at(area.x() + (area.width() - frame.width()) / 2,
                    std::max(area.y(), area.y() + (area.height() - frame.height()) / 2));
    if (at != pos()) move(at);
    centredAt_ = pos();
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
    if (sources_.trustedNow()) {
        trusted_ = true;
    } else if (!probing_) {
        // The probe may start a process: off the main thread, its answer back here.
        probing_ = true;
        QPointer<SetupView> self(this);
        auto probe = sources_.trustedProbe;
        dispatch::globalQueue(dispatch::QoS::utility)->async([self, probe] {
            const bool answer = probe();
            QMetaObject::invokeMethod(
                qApp,
                [self, answer] {
                    if (!self) return;
                    self->probing_ = false;
                    self->trusted_ = answer;
                    self->redraw();
                },
                Qt::QueuedConnection);
        });
    }
    tavioInstalled_ = sources_.clientInstalled();
    redraw();
}

QWidget* makeSetupWindow(std::shared_ptr<SetupController> controller, SetupViewSources sources,
                         std::unique_ptr<UpdateCard> updateCard) {
    auto* view = new SetupView(std::move(controller), std::move(sources), std::move(updateCard));
    view->setAttribute(Qt::WA_DeleteOnClose);
    view->setWindowTitle("Tavio Files Companion");
    view->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint |
                         Qt::MSWindowsFixedSizeDialogHint);
    auto* quit = new QShortcut(QKeySequence::Quit, view);
    QObject::connect(quit, &QShortcut::activated, qApp, &QApplication::quit);
    return view;
}

}  // namespace companion::setup
