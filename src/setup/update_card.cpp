#include "setup/update_card.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "setup/icons.h"
#include "setup/localized.h"

namespace companion::setup {
namespace {

class PlaceholderUpdateCard : public UpdateCard {
public:
    explicit PlaceholderUpdateCard(std::string version) : version_(std::move(version)) {}
    QWidget* makeContent(QWidget* parent) override {
        auto* row = new QWidget(parent);
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(14, 14, 14, 14);
        layout->setSpacing(12);
        auto* icon = new QLabel(row);
        icon->setFixedWidth(28);
        icon->setAlignment(Qt::AlignCenter);
        icon->setPixmap(symbolPixmap(Symbol::update, 18, parent->palette().color(QPalette::Highlight),
                                     parent->devicePixelRatioF()));
        layout->addWidget(icon, 0, Qt::AlignVCenter);
        auto* column = new QVBoxLayout();
        column->setSpacing(2);
        auto* title = new QLabel(QString::fromStdString(localized("Version %@", {version_})), row);
        title->setObjectName("updateVersion");
        QFont headline = QApplication::font();
        headline.setPixelSize(13);
        headline.setWeight(QFont::DemiBold);
        title->setFont(headline);
        column->addWidget(title);
        auto* state = new QLabel(QString::fromStdString(localized("Mises à jour : bientôt dans cette fenêtre.")), row);
        QFont caption = QApplication::font();
        caption.setPixelSize(11);
        state->setFont(caption);
        QPalette p = state->palette();
        QColor secondary = p.color(QPalette::WindowText);
        secondary.setAlphaF(0.55);
        p.setColor(QPalette::WindowText, secondary);
        state->setPalette(p);
        column->addWidget(state);
        layout->addLayout(column, 1);
        return row;
    }

private:
    std::string version_;
};

}  // namespace

std::unique_ptr<UpdateCard> makePlaceholderUpdateCard(std::string version) {
    return std::make_unique<PlaceholderUpdateCard>(version.empty() ? std::string("?") : std::move(version));
}

}  // namespace companion::setup
